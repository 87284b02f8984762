// The blank-disk dialog (123) and the command that runs it (40034).
#include "callback.h"
#include "windows.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace calvoro {

namespace {

// Builds and runs the blank-drive dialog, then mounts a new blank drive from its answers. DoModal
// lays out a size picker (a preset list or a typed megabyte count), three format radios, and a
// save-to-file checkbox with a path field and a Browse button. It restores the last choices from
// the settings and wires lambdas that keep the controls consistent with each other. Its OK handler
// checks the input and fills formatIndex, saveToFile, size and filePath. MountBlankDisk reads
// those fields only after DoModal returns IDOK: when saving it creates the formatted file first
// and mounts that, otherwise it passes the format code to the mount request with no path.
constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kMaxSaved = 32ull << 30;  // 32 GiB

// The checked radio button's index, -1 when none.
int radio_index(QDialog* d) {
  // Index i in the result matches the radio given id 1009 + i in DoModal, so 0, 1 and 2 line up
  // with the QButtonGroup ids and with formatIndex.
  const int ids[] = {1009, 1010, 1011};
  for (int i = 0; i < 3; ++i)
    if (auto* r = Control<QRadioButton>(d, ids[i]); r && r->isChecked()) return i;
  return -1;
}

// Out-of-range indexes, including the -1 from radio_index, leave the radios unchanged.
void check_radio(QDialog* d, int index) {
  const int ids[] = {1009, 1010, 1011};
  if (index >= 0 && index < 3) Control<QRadioButton>(d, ids[index])->setChecked(true);
}

}  // namespace

// Maps the radio index to the format code passed on: 0 gives 1, 1 gives 7, and 2 or any other
// value gives 0.
int VolumeFormatCode(int formatIndex) { return formatIndex == 0 ? 1 : formatIndex == 1 ? 7 : 0; }

int CNewDriveInfoDlg::DoModal(QWidget* owner) {
  CalvoroDialog* d = NewDialog(owner, 123, QStringLiteral("Virtual blank drive settings"));
  auto* layout = new QVBoxLayout(d);
  auto* sizeGroup = new QGroupBox(QStringLiteral("New Disk Size"), d);
  auto* sizeRow = new QHBoxLayout(sizeGroup);
  auto* sizes = new QComboBox(sizeGroup);
  ui::SetControlId(sizes, 1035);
  auto* mb = new QLineEdit(sizeGroup);
  ui::SetControlId(mb, 1049);
  // Digits only, so the later toInt never sees a sign; an empty field reads as 0.
  mb->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), mb));
  auto* unit = new QLabel(QStringLiteral("MB"), sizeGroup);
  ui::SetControlId(unit, 1050);
  sizeRow->addWidget(sizes, 1);
  sizeRow->addWidget(mb, 1);
  sizeRow->addWidget(unit);
  layout->addWidget(sizeGroup);
  auto* formatGroup = new QGroupBox(QStringLiteral("Volumn format"), d);
  auto* formatRow = new QHBoxLayout(formatGroup);
  // The group makes the three radios exclusive, and its ids 0..2 follow the order in which they
  // are added.
  auto* radios = new QButtonGroup(d);
  const char* names[] = {"&FAT32", "&NTFS", "&Unformated"};
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(QString::fromUtf8(names[i]), formatGroup);
    ui::SetControlId(r, 1009 + i);
    radios->addButton(r, i);
    formatRow->addWidget(r);
  }
  layout->addWidget(formatGroup);
  auto* save = new QCheckBox(QStringLiteral("&Save as a QVT file "), d);
  ui::SetControlId(save, 1023);
  layout->addWidget(save);
  auto* fileRow = new QHBoxLayout;
  auto* file = new QLineEdit(d);
  ui::SetControlId(file, 1004);
  // Shown and typed as a native path; the system reads its Windows form, as every other path.
  ui::MarkHostPath(file);
  file->setMinimumWidth(260);
  auto* browse = new QPushButton(QStringLiteral("Browse"), d);
  ui::SetControlId(browse, 1024);
  browse->setEnabled(false);
  fileRow->addWidget(file, 1);
  fileRow->addWidget(browse);
  layout->addLayout(fileRow);
  AddOkCancel(d, layout);

  CIniSettings ini;
  // Any non-zero stored value is normalised to 1, so the later comparison with 1 holds.
  saveToFile = ini.ReadInt(1, kWriteback) != 0 ? 1 : 0;
  formatIndex = ini.ReadInt(0, kNewDiskSize);
  // A stored index outside 0..2 falls back to 0.
  if (formatIndex < 0 || formatIndex > 2) formatIndex = 0;
  if (saveToFile) {
    browse->setEnabled(true);
  } else {
    browse->setEnabled(false);
    // Without a file the second radio is disabled, so a remembered 1 becomes 0 before it is
    // checked; for example, stored 1 with saving off shows the first radio.
    if (formatIndex == 1) formatIndex = 0;
    Control<QRadioButton>(d, 1010)->setEnabled(false);
  }
  // The seven presets double from 512M, which matches the shift in the OK handler: index i gives
  // 512 MiB << i.
  for (const char* s : {"512M", "1G", "2G", "4G", "8G", "16G", "32G"}) sizes->addItem(QString::fromLatin1(s));
  sizes->setCurrentIndex(0);
  check_radio(d, formatIndex);
  save->setChecked(saveToFile == 1);
  // The typed-size field is clamped to 1..32768: a stored 0 or negative value shows 1024, and
  // 50000 shows 32768.
  int shownMb = ini.ReadInt(1024, kNewDriveSize);
  if (shownMb <= 0) shownMb = 1024;
  if (shownMb > 32768) shownMb = 32768;
  mb->setText(QString::number(shownMb));
  TranslateWindow(d, u"//WriteBackDlg");

  // The preset list shows only when saving to a formatted volume; otherwise the free megabyte
  // field and its unit show. It runs once now for the restored state and again after every radio
  // or checkbox click.
  auto visibility = [=] {
    bool list = save->isChecked() && radio_index(d) != 2;
    sizes->setVisible(list);
    mb->setVisible(!list);
    unit->setVisible(!list);
  };
  visibility();
  for (int i = 0; i < 3; ++i) QObject::connect(radios->button(i), &QRadioButton::clicked, d, visibility);
  // Unticking save also disables the second radio and moves a selection on it to the first, the
  // same rule applied at start-up.
  QObject::connect(save, &QCheckBox::clicked, d, [=] {
    auto* ntfs = Control<QRadioButton>(d, 1010);
    if (save->isChecked()) {
      browse->setEnabled(true);
      ntfs->setEnabled(true);
    } else {
      browse->setEnabled(false);
      if (radio_index(d) == 1) check_radio(d, 0);
      ntfs->setEnabled(false);
    }
    visibility();
  });
  // The path whose replacement the Browse button's dialog has asked about already.
  auto confirmed = std::make_shared<std::u16string>();
  // Lambdas copy their captures, so confirmed is held by a shared pointer and the OK handler sees
  // what Browse recorded. Cancelling the save dialog leaves both the field and that record
  // unchanged.
  QObject::connect(browse, &QPushButton::clicked, d, [=] {
    std::u16string label = u"Quorvel " + Text(u"FileLabel", u"file") + u"(*.qvt)";
    std::u16string chosen;
    if (SaveFileDialog(d, {{label, u"*.qvt"}}, Text(u"InputWBckFile", u"Please input the write back file"), u"qvt",
                       &chosen)) {
      // The path goes in through the Windows handle, in the same form the OK handler reads back
      // with GetWindowTextW.
      SetWindowTextW(ui::HandleOf(file), chosen.c_str());
      *confirmed = chosen;
    }
  });
  // Returning false keeps the dialog open. The format index and save flag are written to the
  // settings before any check, so they persist even when a check then refuses.
  d->onOk = [=, this] {
    formatIndex = radio_index(d);
    saveToFile = save->isChecked() ? 1 : 0;
    CIniSettings s;
    s.WriteInt(kNewDiskSize, formatIndex);
    s.WriteInt(kWriteback, saveToFile);
    // Sizes in 64 bits: 4096 MB is 2^32 bytes and must not wrap to 0.
    int typed = mb->text().toInt();
    // Typed megabytes pass through uint32_t before widening and are then multiplied by 1 MiB: 4096
    // gives 4294967296 bytes.
    if (!saveToFile) {
      size = static_cast<uint64_t>(static_cast<uint32_t>(typed)) * kMiB;
    } else if (formatIndex == 2) {
      // Only the saved, unformatted case remembers the typed count for next time.
      s.WriteInt(kNewDriveSize, typed);
      size = static_cast<uint64_t>(static_cast<uint32_t>(typed)) * kMiB;
      // Clamped to 32 GiB: 40000 MB typed becomes 34359738368 bytes.
      if (size > kMaxSaved) size = kMaxSaved;
    } else {
      // Preset sizes: index 3 (4G) gives 512 MiB << 3 = 4 GiB. The max turns a -1 index from an
      // empty list into 0.
      size = (512ull * kMiB) << std::max(0, sizes->currentIndex());
    }
    if (saveToFile) {
      // The whole text, however long: a cut path would name another file.
      std::u16string typed(static_cast<size_t>(GetWindowTextLengthW(ui::HandleOf(file))) + 1, u'\0');
      // The buffer holds the length plus one for the terminator and is then shrunk to the count
      // actually copied.
      typed.resize(static_cast<size_t>(GetWindowTextW(ui::HandleOf(file), typed.data(), static_cast<int>(typed.size()))));
      filePath = typed;
      // An empty path is refused with a message and the dialog stays open.
      if (filePath.empty()) {
        OwnedBox(d, Text(u"InputWBckFile", u"Please input the write back file") + u"!", u"", MB_OK | MB_ICONERROR);
        return false;
      }
      if (RefusedAsTooLong(d, filePath)) return false;
      // A typed path of an existing image is replaced only when the person says so, as the
      // Browse button's dialog asks; No leaves the image and the dialog as they are.
      if (!EqualNoCase(filePath, *confirmed) && GetFileAttributesW(filePath.c_str()) != INVALID_FILE_ATTRIBUTES &&
          OwnedBox(d, Format(Text(u"RplcExist", u"%s already exists.\nDo you want to replace it?"), ui::ReadableText(filePath)),
                   u"", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return false;
    } else if (size < kBlankMin || size > kBlankMax) {
      // Without a file only the size is checked, against kBlankMin..kBlankMax.
      OwnedBox(d, Text(u"OverMem", u"The non-writeback disk cannot be more than 4G or less than 64M!"), u"",
               MB_OK | MB_ICONERROR);
      return false;
    }
    return true;
  };
  // RunDialog deletes the dialog and reports IDOK only when it was accepted.
  return RunDialog(d);
}

void MountBlankDisk(QWidget* owner) {
  CNewDriveInfoDlg dlg;
  // The fields are filled only by an accepted OK handler, so a cancel returns before they are
  // read.
  if (dlg.DoModal(owner) != IDOK) return;
  std::u16string path = dlg.saveToFile ? dlg.filePath : std::u16string();
  int code = VolumeFormatCode(dlg.formatIndex);
  CallbackParams p;
  p.blankSize = dlg.size;
  if (dlg.saveToFile) {
    if (CreateBlankQvt(path.c_str(), dlg.size, code) != S_OK) {
      // Read straight after the failed call, before the message box can change the last-error
      // value.
      DWORD error = GetLastError();
      OwnedBox(owner, FileNameOf(path) + Text(u"FailCrted", u" cannot be created!") + u"! \n" + SystemText(static_cast<HRESULT>(error)),
               u"", MB_OK | MB_ICONERROR);
      return;
    }
    p.formatCode = 0;  // the file is formatted already
  } else {
    // Without a file, the format code travels with the mount request instead.
    p.formatCode = code;
  }
  MountManager::Instance().worker().QueueNewDrive(u"", NewCoreCallback(p), {path}, 0, true);
}

}  // namespace calvoro
