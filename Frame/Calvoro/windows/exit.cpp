// The exit prompt (125): keep the drives for the next start, or unmount them all. The remembered
// decision and what follows the answer are the close query's.
#include "windows.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace calvoro {

// Shows the exit question with two exclusive choices and a do-not-ask-again box. On OK it stores
// the answer in choice (0 keep, 1 unmount) and the box in remember. The defaults and a word
// replacement in the question and the first choice are applied after TranslateWindow, so the
// replacement also reaches translated text. The OK handler always accepts; on cancel choice stays
// 0 and remember is left as it was.
int CExitPromptDlg::DoModal(QWidget* owner) {
  CalvoroDialog* d = NewDialog(owner, 125, QStringLiteral("Prompt"));
  auto* layout = new QVBoxLayout(d);
  auto* question = new QLabel(QStringLiteral("You will exit Quorvel, Would you like to:"), d);
  ui::SetControlId(question, 1091);
  layout->addWidget(question);
  auto* group = new QButtonGroup(d);
  auto* keep = new QRadioButton(QStringLiteral("&Save the Quorvel disk(s), and I'll load next time."), d);
  ui::SetControlId(keep, 1009);
  auto* unmount = new QRadioButton(QStringLiteral("&Unmount all disk(s) and exit Quorvel."), d);
  ui::SetControlId(unmount, 1010);
  group->addButton(keep, 0);
  group->addButton(unmount, 1);
  layout->addWidget(keep);
  layout->addWidget(unmount);
  auto* again = new QCheckBox(QStringLiteral("&Do not tip me again, deal it in the same way?"), d);
  ui::SetControlId(again, 1052);
  layout->addWidget(again);
  AddOkCancel(d, layout);
  TranslateWindow(d, u"//ExitPromptDlg");
  choice = 0;
  keep->setChecked(true);
  for (QLabel* l : {question}) l->setText(ui::ToQString(ReplaceText(ui::FromQString(l->text()), u"Quorvel", u"Jextor Driver", true)));
  keep->setText(ui::ToQString(ReplaceText(ui::FromQString(keep->text()), u"Quorvel", u"Jextor Driver", true)));
  d->onOk = [=, this] {
    choice = unmount->isChecked() ? 1 : 0;
    remember = again->isChecked();
    return true;
  };
  return RunDialog(d);
}

}  // namespace calvoro
