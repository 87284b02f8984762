// The mount settings (template 120): the page of the host's options sheet, which shows the exit
// question and the Explorer option, and the complete child dialog with the archive handling and
// the index folder.
#include "windows.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstdlib>

namespace calvoro {

namespace {

// Three buttons per setting: index i gives both the button's id in its QButtonGroup and the value
// stored under key.
struct RadioGroup {
  int ids[3];
  const char* texts[3];
  int key;
};
const RadioGroup kArchive = {{1015, 1019, 1020}, {"&Mount anyway", "&Query whether convert to quz", "&Convert to quz and mount"}, kMountNonInstantArchive};
const RadioGroup kOriginal = {{1012, 1017, 1018}, {"&Query user", "&Delete", "&Keep it"}, kDeleteNonInstantArchive};
const RadioGroup kExit = {{1011, 1013, 1014}, {"&Save mounted", "Quit &anyway", "&Query user"}, kHowToNonUnmount};

// Only values above 2 fall back; a negative value passes through, and set() below then checks no
// button for it. For example, in_range(5, 1) is 1, in_range(-1, 1) is -1.
int in_range(int value, int fallback) { return value > 2 ? fallback : value; }

std::u16string with_backslash(std::u16string p) {
  // An empty path stays empty, so names built on it are relative.
  if (!p.empty() && p.back() != u'\\') p += u'\\';
  return p;
}

}  // namespace

// Tries QuorvelTestFile0.txt up to QuorvelTestFile999.txt, skipping any name that exists. The
// first free name is created with delete-on-close, so CloseHandle removes it again. The result is
// false when that creation fails or all 1000 names are taken; usedName is set even when creation
// fails.
bool WritableFolderTest(const std::u16string& folder, std::u16string* usedName) {
  std::u16string base = with_backslash(folder);
  for (int n = 0; n < 1000; ++n) {
    std::u16string name = base + u"QuorvelTestFile" + Utf8ToUtf16(std::to_string(n)) + u".txt";
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (usedName) *usedName = name;
    HANDLE f = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    CloseHandle(f);
    return true;
  }
  return false;
}

CMountSettings::CMountSettings(QWidget* parent, bool page) : QWidget(parent), page_(page) {
  ui::SetControlId(this, 120);
  setWindowTitle(QStringLiteral("Mount Setting"));
  auto* layout = new QVBoxLayout(this);
  auto group = [&](int id, const char* title) {
    auto* g = new QGroupBox(QString::fromUtf8(title), this);
    ui::SetControlId(g, id);
    layout->addWidget(g);
    return g;
  };
  auto label = [&](QWidget* parentBox, QVBoxLayout* box, int id, const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), parentBox);
    ui::SetControlId(l, id);
    box->addWidget(l);
    return l;
  };
  // Buttons get ids 0 to 2, which checkedId() returns in Apply, or -1 when none is checked.
  auto radios = [&](QWidget* parentBox, QVBoxLayout* box, const RadioGroup& g) {
    auto* buttons = new QButtonGroup(this);
    for (int i = 0; i < 3; ++i) {
      auto* r = new QRadioButton(QString::fromUtf8(g.texts[i]), parentBox);
      ui::SetControlId(r, g.ids[i]);
      buttons->addButton(r, i);
      box->addWidget(r);
    }
    return buttons;
  };
  QGroupBox* archives = group(1085, "Archives setting (except quz)");
  auto* archiveBox = new QVBoxLayout(archives);
  label(archives, archiveBox, 1086, "Deal ways of mounting archives");
  archive_ = radios(archives, archiveBox, kArchive);
  label(archives, archiveBox, 1087, "Deal ways of the original file after conversion");
  original_ = radios(archives, archiveBox, kOriginal);
  QGroupBox* save = group(1088, "Save Options");
  auto* saveBox = new QVBoxLayout(save);
  QLabel* question = label(save, saveBox, 1089, "How to deal the currently mounted when exit Quorvel?");
  exit_ = radios(save, saveBox, kExit);
  QGroupBox* index = group(1084, "Zip, rar archive's index directory:");
  auto* indexBox = new QVBoxLayout(index);
  folder_ = new QLineEdit(index);
  ui::SetControlId(folder_, 1039);
  indexBox->addWidget(folder_);
  auto* row = new QHBoxLayout;
  auto* setDefault = new QPushButton(QStringLiteral("Set Default(Recommended)"), index);
  ui::SetControlId(setDefault, 1040);
  auto* newFolder = new QPushButton(QStringLiteral("New Directory"), index);
  ui::SetControlId(newFolder, 1038);
  row->addWidget(setDefault);
  row->addWidget(newFolder);
  indexBox->addLayout(row);
  savePassword_ = new QCheckBox(QStringLiteral("Save the password of the archives (if any)"), this);
  ui::SetControlId(savePassword_, 1051);
  // The password option is never shown, yet it is still loaded here and written back by Apply.
  savePassword_->hide();
  layout->addWidget(savePassword_);
  openNew_ = new QCheckBox(QStringLiteral("&Open the new mounted disk or folder in Explorer"), this);
  ui::SetControlId(openNew_, 1037);
  layout->addWidget(openNew_);
  layout->addStretch(1);

  CIniSettings ini;
  // The page and the dialog differ in their default: 1 on the page, 0 in the dialog, used both as
  // ReadInt's first argument and as the fallback.
  int mountNon = in_range(ini.ReadInt(page ? 1 : 0, kMountNonInstantArchive), page ? 1 : 0);
  int deleteNon = in_range(ini.ReadInt(0, kDeleteNonInstantArchive), 0);
  int openNew = ini.ReadInt(1, kOpenNewDisk) != 0 ? 1 : 0;
  // Kept so Apply can write the exit choice only when it changed.
  howTo_ = in_range(ini.ReadInt(2, kHowToNonUnmount), 2);
  savePw_ = ini.ReadInt(1, kSavePassword) != 0 ? 1 : 0;
  // The folder as read at opening; Apply compares the edited text with it and moves the index
  // files out of it.
  appData_ = ini.AppData();
  if (page) {
    // The page shows the exit question and the Explorer option only.
    for (QWidget* w : std::initializer_list<QWidget*>{index, archives}) w->hide();
    for (QLabel* l : {question})
      l->setText(ui::ToQString(ReplaceText(ReplaceText(ui::FromQString(l->text()), u"mounted", u"mapped", true),
                                           u"Quorvel", u"Jextor Driver", true)));
    // On the page, the Explorer option and the first exit choice speak of mapping rather than
    // mounting.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{openNew_, exit_->button(0)})
      b->setText(ui::ToQString(ReplaceText(ui::FromQString(b->text()), u"mounted", u"mapped", true)));
  }
  auto set = [](QButtonGroup* g, int v) {
    // An out-of-range value leaves its group unchecked, which Apply then treats as nothing to
    // write.
    if (v >= 0 && v < 3) g->button(v)->setChecked(true);
  };
  set(archive_, mountNon);
  set(original_, deleteNon);
  set(exit_, howTo_);
  openNew_->setChecked(openNew != 0);
  savePassword_->setChecked(savePw_ != 0);
  // A person reads and types native paths; the setting keeps the Windows form.
  folder_->setText(ui::ToQString(ui::NativePathText(appData_)));
  TranslateWindow(this, u"//NoInstArchvOpt");

  QObject::connect(setDefault, &QPushButton::clicked, this, [this] {
    // The roaming settings folder stands in for the variable Windows sets.
    WCHAR appData[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData);
    folder_->setText(ui::ToQString(ui::NativePathText(with_backslash(appData) + u"Quorvel\\")));
  });
  QObject::connect(newFolder, &QPushButton::clicked, this, [this] {
    std::u16string chosen;
    // The picker starts at the current text in Windows form; a cancel leaves the text untouched.
    if (!PickFolder(this, ui::WindowsPathText(ui::FromQString(folder_->text())), &chosen)) return;
    // A chosen folder replaces the text only if a test file can be created in it.
    if (WritableFolderTest(chosen, nullptr)) folder_->setText(ui::ToQString(ui::NativePathText(chosen)));
    else OwnedBox(this, Text(u"NotWritable", u"New folder is not writable!"), u"", MB_OK | MB_ICONWARNING);
  });
}

void CMountSettings::Apply() {
  CIniSettings ini;
  // The page has no folder field, so only the full dialog changes the index folder.
  if (!page_) {
    std::u16string now = ui::WindowsPathText(ui::FromQString(folder_->text()));
    // Compared without regard to case: an unchanged folder sets no variable, writes no entry and
    // moves nothing.
    if (!EqualNoCase(now, appData_)) {
      std::string native;
      // The environment variable is set only when a native path can be derived; the ini entry is
      // written regardless.
      if (detail::native_path_of(now.c_str(), &native)) setenv("QUORVEL3_INDEXPATH", native.c_str(), 1);
      WritePrivateProfileStringW(u"Calvoro", u"AppData", now.c_str(), ini.path());
      std::u16string from = with_backslash(appData_), to = with_backslash(now);
      // Always from the folder read at opening: a second apply finds nothing there and moves nothing.
      for (const char16_t* entry : {u"ZipIndex", u"RarIndex"})
        MoveFileExW((from + entry).c_str(), (to + entry).c_str(), MOVEFILE_COPY_ALLOWED);
    }
  }
  auto write = [&](QButtonGroup* g, int key) {
    // A group with nothing checked leaves its stored value as it is.
    if (g->checkedId() >= 0) ini.WriteInt(key, g->checkedId());
  };
  write(original_, kDeleteNonInstantArchive);
  ini.WriteInt(kOpenNewDisk, openNew_->isChecked() ? 1 : 0);
  write(archive_, kMountNonInstantArchive);
  // Written only when changed; a negative value with nothing chosen stays as it is.
  if (exit_->checkedId() >= 0 && exit_->checkedId() != howTo_) ini.WriteInt(kHowToNonUnmount, exit_->checkedId());
  int pw = savePassword_->isChecked() ? 1 : 0;
  // Like the exit choice, written only when it differs from the value read at opening.
  if (pw != savePw_) ini.WriteInt(kSavePassword, pw);
}

ui::PropSheetPage* NewMountSheetPage() {
  auto* page = new ui::PropSheetPage;
  page->title = u"Map Setting";
  page->create = [](QWidget* parent) -> QWidget* { return new CMountSettings(parent, true); };
  // Any widget that is not a CMountSettings is ignored.
  page->apply = [](QWidget* w) {
    if (auto* s = dynamic_cast<CMountSettings*>(w)) s->Apply();
  };
  return page;
}

HWND NewMountSheetDialog(HWND parent) {
  HWND window = nullptr;
  ui::RunOnGuiThread([&] {
    QWidget* host = ui::WidgetOf(parent);
    // A parent with no widget yields a null window and no dialog.
    if (!host) return;
    auto* dialog = new CMountSettings(host, false);
    QPointer<CMountSettings> guard(dialog);
    window = ui::AttachWindow(dialog, [guard](UINT msg, WPARAM, LPARAM) -> LRESULT {
      // The guard lets an apply message arriving after the dialog is gone return 0 instead of
      // touching it; an applied page answers 1.
      if (!guard || msg != QV3_Frame::kPageApplyMessage) return 0;
      guard->Apply();
      return 1;
    });
    dialog->show();
  });
  return window;
}

}  // namespace calvoro
