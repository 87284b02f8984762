// The CD/DVD-to-ISO dialog (resource 144) and its command: a drive with a disc, a reading speed
// and a destination, handed to JXKrnlUI's compress operation with the ISO option.
#include "window.h"

#include <kit/langmgr.h>
#include <ui/ui.h>
#include <win/device.h>
#include <win/env.h>
#include <win/file.h>
#include <win/path.h>
#include <win/string.h>

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace maker {

namespace {

constexpr DWORD kIoctlGetMediaTypesEx = 0x002D0C04;
constexpr DWORD kDeviceCdRom = 2;
constexpr DWORD kDeviceDvd = 0x33;

// When set through SetDiscProviders, these replace the real drive listing and media probe both in
// the dialog and in the exported functions; null restores the real ones.
DriveLister g_lister = nullptr;
MediaProber g_prober = nullptr;

// factor 0 means no limit. A null key shows text as it stands, without translation. The order of
// kSpeeds is the order of the combo rows, which start_clicked indexes directly.
struct SpeedRow {
  const WCHAR* text;
  const WCHAR* key;
  int factor;
};
const SpeedRow kSpeeds[] = {{u"No limited speed", u"NolimSpeed", 0}, {u"172KB / s", nullptr, 1},
                            {u"3 x 172KB / s", nullptr, 3},          {u"16 x 172KB / s", nullptr, 16},
                            {u"32 x 172KB / s", nullptr, 32},        {u"48 x 172KB / s", nullptr, 48},
                            {u"52 x 172KB / s", nullptr, 52}};

// Checks letters A to Z and keeps only CD-ROM drives that have a disc in. The label stays empty if
// the volume information cannot be read.
std::vector<DiscDrive> real_drives() {
  std::vector<DiscDrive> drives;
  for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
    WCHAR root[] = {letter, u':', u'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_CDROM) continue;
    DWORD a, b, c, d;
    // Free space answers only with a disc in.
    if (!GetDiskFreeSpaceW(root, &a, &b, &c, &d)) continue;
    WCHAR label[MAX_PATH + 1] = {};
    GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0);
    drives.push_back({letter, label});
  }
  return drives;
}

// Returns 0 for a CD, 1 for a DVD, and 2 for any other type or any failure to open or query the
// device.
int real_probe(WCHAR letter) {
  WCHAR device[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  HANDLE h = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  alignas(4) BYTE answer[2048] = {};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, kIoctlGetMediaTypesEx, nullptr, 0, answer, sizeof answer, &returned, nullptr);
  CloseHandle(h);
  if (!ok || returned < 4) return 2;
  DWORD type = 0;
  // The first four bytes of the answer are read as the type and compared with the two device
  // constants.
  std::memcpy(&type, answer, 4);
  return type == kDeviceCdRom ? 0 : type == kDeviceDvd ? 1 : 2;
}

// A label becomes a file name: characters a name cannot hold become '_'.
std::u16string file_name_of(const std::u16string& label) {
  std::u16string name = label;
  for (char16_t& c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) c = u'_';
  return name + u".iso";
}

// choice is filled only when Start passes its checks, just before accept.
class DiscDialog final : public QDialog {
 public:
  explicit DiscDialog(QWidget* owner) : QDialog(owner) {
    setObjectName("144");
    setWindowTitle("CD/DVD Rom Image");
    auto* grid = new QGridLayout(this);
    // Tags each widget with its control id and returns it for the casts that follow.
    auto control = [](QWidget* w, int id) {
      ui::SetControlId(w, id);
      return w;
    };
    grid->addWidget(new QLabel("Device", this), 0, 0);
    drives_ = static_cast<QComboBox*>(control(new QComboBox(this), 1054));
    grid->addWidget(drives_, 0, 1);
    auto* refresh = static_cast<QPushButton*>(control(new QPushButton("&Refresh", this), 1058));
    grid->addWidget(refresh, 0, 2);
    grid->addWidget(new QLabel("Reading speed:", this), 1, 0);
    speeds_ = static_cast<QComboBox*>(control(new QComboBox(this), 1059));
    speeds_->setEditable(true);
    grid->addWidget(speeds_, 1, 1);
    type_ = static_cast<QLabel*>(control(new QLabel("Current ROM type:", this), 1061));
    type_->hide();
    grid->addWidget(type_, 2, 0, 1, 3);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 3, 0, 1, 3);
    grid->addWidget(new QLabel("Destination image file:", this), 4, 0, 1, 3);
    destination_ = static_cast<QLineEdit*>(control(new QLineEdit(this), 1055));
    destination_->setReadOnly(true);
    ui::MarkHostPath(destination_);
    grid->addWidget(destination_, 5, 0, 1, 2);
    auto* browse = static_cast<QPushButton*>(control(new QPushButton("...", this), 1056));
    grid->addWidget(browse, 5, 2);
    auto* start = static_cast<QPushButton*>(control(new QPushButton("&Start", this), 1057));
    start->setDefault(true);
    auto* cancel = static_cast<QPushButton*>(control(new QPushButton("Cancel", this), 2));
    grid->addWidget(start, 6, 1);
    grid->addWidget(cancel, 6, 2);
    connect(refresh, &QPushButton::clicked, this, [this] { enumerate(); });
    connect(browse, &QPushButton::clicked, this, [this] { choose(); });
    connect(start, &QPushButton::clicked, this, [this] { start_clicked(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(drives_, &QComboBox::activated, this, [this] { update_for_drive(); });
    Lang().TranslateDialog(ui::HandleOf(this), u"//ImageDlg");
    enumerate();
  }

  DiscChoice choice;

 private:
  std::u16string destination() const { return ui::FromQString(destination_->text()); }
  void set_destination(const std::u16string& path) { destination_->setText(ui::ToQString(ui::NativePathText(path))); }

  // Rebuilds the drive list and selects the first drive. The speed box is disabled when no drive
  // is found, and update_for_drive then resets the speeds and the type line.
  void enumerate() {
    drives_->clear();
    std::vector<DiscDrive> found = (g_lister ? g_lister : real_drives)();
    for (const DiscDrive& d : found) {
      // Item text looks like "(E:)MYDISC", with the letter kept as item data; the later substr(4)
      // relies on this four-character prefix.
      std::u16string text = u"(" + std::u16string(1, d.letter) + u":)" + d.label;
      drives_->addItem(ui::ToQString(text), QVariant(static_cast<int>(d.letter)));
    }
    if (!found.empty()) drives_->setCurrentIndex(0);
    speeds_->setEnabled(!found.empty());
    update_for_drive();
  }

  void update_for_drive() {
    speeds_->clear();
    int i = drives_->currentIndex();
    if (i < 0) {
      type_->hide();
      return;
    }
    // For "(E:)MYDISC" this gives "MYDISC". The proposed destination keeps the folder of the
    // current one and takes a new name from the label.
    std::u16string label = ui::FromQString(drives_->itemText(i)).substr(4);
    set_destination(ProposedDestination(label, ui::WindowsPathText(destination())));
    for (const SpeedRow& row : kSpeeds)
      speeds_->addItem(ui::ToQString(row.key ? Text(row.key, row.text) : std::u16string(row.text)), row.factor);
    // The speed list is rebuilt for each drive selection and reset to no limit.
    speeds_->setCurrentIndex(0);
    int type = (g_prober ? g_prober : real_probe)(static_cast<WCHAR>(drives_->itemData(i).toInt()));
    // The type line is shown only for a CD or DVD answer; it is hidden for 2.
    if (type == 0 || type == 1) {
      std::u16string line = Text(u"ROMType", u"Current ROM type:") + u" " + (type == 0 ? u"CD-ROM" : u"DVD-ROM");
      type_->setText(ui::ToQString(line));
      type_->show();
    } else {
      type_->hide();
    }
  }

  // Returns true, after telling the user, when no drive is selected.
  bool refuse_without_drive() {
    if (drives_->currentIndex() >= 0) return false;
    MessageBoxW(nullptr, Text(u"SelCDDrv", u"Please select a CD/DVD drive.").c_str(), u"Quorvel", MB_ICONINFORMATION);
    return true;
  }

  void choose() {
    if (refuse_without_drive()) return;
    std::u16string label = ui::FromQString(drives_->currentText()).substr(4);
    QString chosen = QFileDialog::getSaveFileName(this, QString(), ui::ToQString(label), "ISO Image File(*.iso) (*.iso)");
    if (chosen.isEmpty()) return;
    // ".iso" is added only when the name has no extension: "backup" becomes "backup.iso", while
    // "backup.img" is left as it is.
    if (!chosen.endsWith(".iso", Qt::CaseInsensitive) && !QFileInfo(chosen).fileName().contains('.')) chosen += ".iso";
    destination_->setText(chosen);
  }

  void start_clicked() {
    std::u16string dest = ui::WindowsPathText(destination());
    if (refuse_without_drive()) return;
    // The job carries a path field of MAX_PATH characters: a longer path would name another file.
    if (dest.size() > MAX_PATH - 1) {
      std::u16string text = Text(u"PathTooLong", u"The path is too long (more than 259 characters):") + u"\n" + destination();
      MessageBoxW(ui::HandleOf(this), text.c_str(), u"Quorvel", MB_ICONERROR);
      return;
    }
    WCHAR letter = static_cast<WCHAR>(drives_->currentData().toInt());
    choice.driveRoot = std::u16string(1, letter) + u":\\";
    choice.destination = dest;
    // A negative index, or one past the seven rows, falls back to row 0, which means no limit.
    int row = speeds_->currentIndex() < 0 ? 0 : speeds_->currentIndex();
    choice.speedFactor = static_cast<uint32_t>(kSpeeds[row < 7 ? row : 0].factor);
    accept();
  }

  QComboBox* drives_ = nullptr;
  QComboBox* speeds_ = nullptr;
  QLabel* type_ = nullptr;
  QLineEdit* destination_ = nullptr;
};

}  // namespace

std::vector<DiscDrive> EnumerateDiscDrives() { return (g_lister ? g_lister : real_drives)(); }
int ProbeMediaType(WCHAR letter) { return (g_prober ? g_prober : real_probe)(letter); }

void SetDiscProviders(DriveLister lister, MediaProber prober) {
  g_lister = lister;
  g_prober = prober;
}

// An empty destination puts the name in the Documents folder, created if missing. Otherwise the
// name replaces everything after the last backslash: label "DATA" with "C:\iso\old.iso" gives
// "C:\iso\DATA.iso". With no backslash, the name alone is returned.
std::u16string ProposedDestination(const std::u16string& label, const std::u16string& destination) {
  std::u16string name = file_name_of(label);
  if (destination.empty()) {
    WCHAR docs[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, docs);
    std::u16string folder = docs;
    // If the folder lookup fails, docs stays empty and only the name is returned.
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder + name;
  }
  size_t slash = destination.find_last_of(u'\\');
  return (slash == std::u16string::npos ? std::u16string() : destination.substr(0, slash + 1)) + name;
}

// choice is written only when the dialog is accepted; false means it was cancelled.
bool RunDiscDialog(QWidget* owner, DiscChoice* choice) {
  DiscDialog dialog(owner);
  if (dialog.exec() != QDialog::Accepted) return false;
  *choice = dialog.choice;
  return true;
}

void RunDiscCommand(QWidget* owner) {
  DiscChoice choice;
  if (!RunDiscDialog(owner, &choice)) return;
  DiscJob job{};
  // The job's fields are arrays of MAX_PATH characters. This length check leaves room for the
  // terminator, which the zeroing by job{} supplies.
  if (choice.driveRoot.size() > MAX_PATH - 1 || choice.destination.size() > MAX_PATH - 1) return;
  std::copy(choice.driveRoot.begin(), choice.driveRoot.end(), job.driveRoot);
  std::copy(choice.destination.begin(), choice.destination.end(), job.destination);
  job.speedFactor = choice.speedFactor;
  StartDiscJob(job);
}

}  // namespace maker
