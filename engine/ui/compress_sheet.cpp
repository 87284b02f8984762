// The compress settings sheet: General (104), Password (111), Comment (106), Magic page (109)
// and SFX (105), and the saved settings of "QVQuzCore.ini" [Compression].
#include "krnlui.h"

#include <ui/ui.h>
#include <win/names.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QSignalBlocker>

#include <set>

namespace jxkrnlui {
namespace {

// Every key this code reads or writes lives in this section of SettingsFile().
constexpr const WCHAR* kSection = u"Compression";

// Values longer than 1023 characters come back cut to the buffer. A missing key gives def.
std::u16string read_setting(const WCHAR* key, const WCHAR* def) {
  WCHAR buf[1024] = {};
  GetPrivateProfileStringW(kSection, key, def, buf, 1024, SettingsFile().c_str());
  return buf;
}
// A missing key gives def.
int read_int(const WCHAR* key, int def) {
  return static_cast<int>(GetPrivateProfileIntW(kSection, key, def, SettingsFile().c_str()));
}
// A batch of writes to the settings file; a write that fails is told once, after the batch.
class SettingsWriter {
 public:
  explicit SettingsWriter(QWidget* owner) : owner_(owner) {}
  ~SettingsWriter() {
    if (error_) ReportSettingsNotSaved(owner_, error_);
  }
  // value nullptr removes the key.
  void put(const WCHAR* key, const WCHAR* value) {
    // Later writes still run after a failure, but only the first error code is kept, so one
    // message covers the batch.
    if (WriteSetting(kSection, key, value) || error_) return;
    DWORD e = GetLastError();
    // A failure without a last-error code is recorded as ERROR_WRITE_FAULT, so the destructor's
    // nonzero test still reports it.
    error_ = e ? e : ERROR_WRITE_FAULT;
  }
  void put(const WCHAR* key, const std::u16string& value) { put(key, value.c_str()); }

 private:
  QWidget* owner_;
  DWORD error_ = 0;
};

// Each helper creates a control under parent and gives it its numeric id through ui::SetControlId.
// check and push also add the control to the layout.
QCheckBox* check(QWidget* parent, QBoxLayout* l, int id, const char* text) {
  auto* c = new QCheckBox(QString::fromUtf8(text), parent);
  ui::SetControlId(c, id);
  l->addWidget(c);
  return c;
}

QPushButton* push(QWidget* parent, QBoxLayout* l, int id, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  ui::SetControlId(b, id);
  l->addWidget(b);
  return b;
}

QLineEdit* edit(QWidget* parent, int id) {
  auto* e = new QLineEdit(parent);
  ui::SetControlId(e, id);
  return e;
}

// One row per format word: the format code, the index into radio[], whether the SFX box is
// checked, whether the radios are enabled, and whether a password and encrypted names are allowed.
struct FormatWord {
  const WCHAR* word;
  int format, radio;
  bool sfxBox, radiosEnabled, password, encryptNames;
};
// exe shares radio 0 with quz and turns the radios off. zip allows a password but not encrypted
// names, and iso allows neither.
constexpr FormatWord kWords[] = {
    {u"quz", 1, 0, false, true, true, true},  {u"exe", 2, 0, true, false, true, true},
    {u"7z", 5, 2, false, true, true, true},   {u"zip", 7, 1, false, true, true, false},
    {u"iso", 10, 3, false, true, false, false},
};
// Indexed like radio[] and radioIndex_, not in the order the radios are shown.
const WCHAR* const kRadioWords[] = {u"quz", u"zip", u"7z", u"iso"};

// Codes outside this list give an empty extension, so on_ok appends nothing for them.
const WCHAR* ext_of_format(int format) {
  switch (format) {
    case 1: return u".quz";
    case 2: return u".exe";
    case 5: return u".7z";
    case 7: return u".zip";
    case 10: return u".iso";
    default: return u"";
  }
}

}  // namespace

// File dialogs go through a seam the tests replace.
std::function<std::u16string(QWidget*, bool save, const QString& filter, const std::u16string& start)> g_fileDialog =
    [](QWidget* parent, bool save, const QString& filter, const std::u16string& start) {
      // Returns an empty string when the dialog is cancelled; otherwise it returns the chosen path
      // as Windows path text.
      QString native = ui::DialogStartPath(start);
      QString chosen = save ? QFileDialog::getSaveFileName(parent, QString(), native, filter)
                            : QFileDialog::getOpenFileName(parent, QString(), native, filter);
      return chosen.isEmpty() ? std::u16string() : ui::WindowsPathText(ui::FromQString(chosen));
    };

// Spaces are removed and everything up to the first colon is dropped. Leading digits are read, and
// a K or M right after them multiplies by 1024 or 1048576; any other text is ignored. "CD700:
// 700 mb" gives 734003200, "3.5\":         1457664" gives 1457664, and "1.5M" gives 1.
ULONGLONG ParseVolumeSize(const std::u16string& text) {
  std::u16string t;
  for (WCHAR c : text)
    if (c != u' ') t += c;
  size_t colon = t.find(u':');
  if (colon != std::u16string::npos) t = t.substr(colon + 1);
  ULONGLONG v = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) v = v * 10 + static_cast<ULONGLONG>(t[i] - u'0');
  if (i < t.size()) {
    if (t[i] == u'K' || t[i] == u'k') v *= 1024;
    else if (t[i] == u'M' || t[i] == u'm') v *= 1048576;
  }
  // Zero, or text with no leading digits, gives ~0ULL, which the sheet treats as no split.
  return v == 0 ? ~0ULL : v;
}

// ---- Level list -------------------------------------------------------------------------------------
struct Level {
  std::u16string label;
  int value;
};
// quz and exe get the short list: Store, Normal and Max. Other formats also get Ultra, Fastest and
// Fast. Sorting by value gives Store 0, Fastest 1, Fast 3, Normal 5, Max 7, Ultra 9.
std::vector<Level> LevelList(bool full) {
  std::vector<Level> out = {{Tr(u"CMPSTORE", u"Store"), 0}, {Tr(u"CMPNORMAL", u"Normal"), 5}, {Tr(u"CMPMAX", u"Max"), 7}};
  if (full) {
    out.push_back({Tr(u"CMPULTRA", u"Ultra"), 9});
    out.push_back({Tr(u"CMPFASTEST", u"Fastest"), 1});
    out.push_back({Tr(u"CMPFAST", u"Fast"), 3});
  }
  std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.value < b.value; });
  return out;
}

// ---- The sheet --------------------------------------------------------------------------------------
class CompressSheet : public QDialog {
 public:
  CompressSheet(uint32_t options, QWidget* parent) : QDialog(parent), options_(options) {
    sfxMode_ = (options & NQVKrnlUI::kUISfxMode) != 0;
    setWindowTitle(ui::ToQString(Tr(u"CompressOption", u"Compress setting")));
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);
    // Saved choices first: the pages are filled from them as they are built. A stored password
    // is never read.
    encryptNames_ = read_int(u"ENCRYPTNAME", 0) == 1;
    // Values 1 and 2 both count as showing the password.
    int show = read_int(u"SHOWPASSWORD", 0);
    showPassword_ = show >= 1 && show <= 2;
    // All pages must exist before anything calls choose, which touches the password, level and tab
    // widgets. The General page is filled later, in SetInitialName.
    build_general();
    build_password();
    build_comment();
    build_signature();
    build_sfx();
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
    ui::SetControlId(ok, IDOK);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    ui::SetControlId(cancel, IDCANCEL);
    layout->addWidget(buttons);
    connect(ok, &QPushButton::clicked, this, [this] {
      if (on_ok()) accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // opened_ records each page the first time it becomes current, and on_ok and save_settings
    // only use a page's controls once it is in the set. The password page is refilled at that
    // moment, so it reflects the permissions of the format then chosen.
    connect(tabs, &QTabWidget::currentChanged, this, [this](int i) {
      QWidget* w = tabs->widget(i);
      if (!w || !opened_.insert(w).second) return;
      if (w == passwordPage) fill_password();
    });
    // The saved magic page is validated once, with its messages.
    sig_ = LoadSignatureSettings();
    sigValid_ = ValidateSignature(&sig_, true, nullptr);
    // The quz tab set shows until start_general picks the real format. General counts as opened
    // because it is shown first.
    set_tabs(1);
    tabs->setCurrentIndex(0);
    opened_.insert(general);
  }

  // full is split at its last backslash. base_ keeps the folder, trailing backslash included, for
  // full_name to put in front of a relative name, and the combo shows only the file name. single
  // is kept for the .quzsfx naming in rename_for.
  void SetInitialName(const std::u16string& full, const std::u16string& single) {
    single_ = single;
    size_t slash = full.rfind(u'\\');
    base_ = slash == std::u16string::npos ? u"" : full.substr(0, slash + 1);
    std::u16string name = slash == std::u16string::npos ? full : full.substr(slash + 1);
    SetPathText(nameCombo, ui::ToQString(name));
    start_general();
  }

  CompressSheetResult result;

 private:
  // ---- General ----
  void build_general() {
    general = new QWidget;
    ui::SetControlId(general, 104);
    auto* l = new QVBoxLayout(general);
    auto* nameRow = new QHBoxLayout;
    nameCombo = new QComboBox(general);
    nameCombo->setEditable(true);
    ui::SetControlId(nameCombo, 1020);
    // The archive's path reaches the engine whole: as long as a Linux path.
    nameCombo->lineEdit()->setMaxLength(static_cast<int>(win::detail::kMaxNativePath));
    nameRow->addWidget(nameCombo, 1);
    QPushButton* browse = push(general, nameRow, 1028, "&Browse...");
    l->addLayout(nameRow);
    auto* mid = new QHBoxLayout;
    auto* fmt = new QGroupBox(QStringLiteral("Archive Format"), general);
    auto* fl = new QVBoxLayout(fmt);
    // ZIP, 7Z and ISO first, QUZ last.
    const struct {
      int id, index;
      const char* text;
    } radios[] = {{1083, 1, "ZIP"}, {1082, 2, "7Z"}, {1084, 3, "ISO"}, {1081, 0, "QUZ"}};
    // radio[] is filled by index, so radio[0] is QUZ even though it is shown last.
    for (const auto& r : radios) {
      auto* b = new QRadioButton(QString::fromUtf8(r.text), fmt);
      ui::SetControlId(b, r.id);
      fl->addWidget(b);
      radio[r.index] = b;
      connect(b, &QRadioButton::clicked, this, [this, index = r.index] { radio_clicked(index); });
    }
    mid->addWidget(fmt);
    auto* adv = new QGroupBox(QStringLiteral("Advanced"), general);
    auto* al = new QVBoxLayout(adv);
    prompt = check(adv, al, 1022, "Overwrite &Prompt");
    del = check(adv, al, 1023, "&Delete file after archiving");
    sfxBox = check(adv, al, 1025, "Create SF&X Archive");
    separate = check(adv, al, 1026, "Compress &each selected item into separated archives");
    shutdown = check(adv, al, 1027, "&Shut down computer after compression");
    mid->addWidget(adv);
    l->addLayout(mid);
    auto* grid = new QGridLayout;
    auto combo = [&](int id, const char* label, int row) {
      auto* c = new QComboBox(general);
      ui::SetControlId(c, id);
      grid->addWidget(new QLabel(QString::fromUtf8(label), general), row, 0);
      grid->addWidget(c, row, 1);
      return c;
    };
    levelCombo = combo(1029, "Compression &level", 0);
    solidCombo = combo(1030, "Solid Arc&hive", 1);
    threadCombo = combo(1031, "&CPU threads:", 2);
    volumeCombo = combo(1032, "Split to &volumes - bytes:", 3);
    volumeCombo->setEditable(true);
    l->addLayout(grid);
    auto* prof = new QGroupBox(QStringLiteral("Profile"), general);
    auto* pl = new QHBoxLayout(prof);
    saveButton = push(prof, pl, 1047, "&Save current setting");
    defaultButton = push(prof, pl, 1048, "&Default profile");
    l->addWidget(prof);
    connect(sfxBox, &QCheckBox::clicked, this, [this](bool on) { choose(on ? u"exe" : u"quz", true); });
    connect(levelCombo, &QComboBox::currentIndexChanged, this, [this] { level_changed(); });
    // Typing picks the format from the extension without renaming. The dot must come after the
    // last slash, and the extension may have at most 13 characters. Words not in kWords are
    // ignored by choose.
    connect(nameCombo, &QComboBox::editTextChanged, this, [this](const QString& t) {
      std::u16string text = ui::FromQString(t);
      size_t dot = text.rfind(u'.');
      size_t slash = text.find_last_of(u"\\/");
      if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return;
      if (text.size() - dot < 15) choose(text.substr(dot + 1), false);
    });
    connect(browse, &QPushButton::clicked, this, [this] {
      static const QString filters[] = {QStringLiteral("quz files(*.quz)"), QStringLiteral("zip files(*.zip)"),
                                        QStringLiteral("(7-zip) files(*.7z)"), QStringLiteral("ISO files(*.ISO)")};
      // The SFX format gets no filter; the other formats are filtered by the checked radio.
      QString filter = format_ == 2 ? QString() : filters[radioIndex_];
      std::u16string chosen = g_fileDialog(this, true, filter, full_name());
      if (!chosen.empty()) SetPathText(nameCombo, ui::ToQString(ui::ReadableText(chosen)));
    });
    connect(defaultButton, &QPushButton::clicked, this, [this] { default_profile(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save_settings(); });
    tabs->addTab(general, QString());
  }

  void start_general() {
    TranslateWidget(general, u"//CompressSetGener");
    // ParseVolumeSize reads these labels. The edit text is then cleared, so no split is the
    // default.
    for (const WCHAR* v : {u"3.5\":         1457664", u"Zip100:     98078 kb", u"CD700:     700 mb", u"DVD+R:    4481 mb"})
      volumeCombo->addItem(ui::ToQString(v));
    volumeCombo->setEditText(QString());
    int n = ProcessorCount();
    for (int i = 1; i <= n; ++i) threadCombo->addItem(QString::number(i));
    // In pairs mode, deleting, separate archives and the profile buttons are locked, and the
    // default profile replaces the saved settings.
    if (options_ & NQVKrnlUI::kUIPairs) {
      del->setEnabled(false);
      separate->setChecked(false);
      separate->setEnabled(false);
      saveButton->setEnabled(false);
      defaultButton->setEnabled(false);
      default_profile();
    } else {
      prompt->setChecked(read_int(u"OWPROMPT", 1) == 1);
      del->setChecked(read_int(u"DELETESOURCE", 0) == 1);
      // SFXFORMAT=1 takes precedence over FORMAT.
      if (read_int(u"SFXFORMAT", 0) == 1) choose(u"exe", true);
      else choose(read_setting(u"FORMAT", u"zip"), true);
      separate->setChecked(read_int(u"SeparateArch", 0) == 1);
    }
    if (sfxMode_) {
      choose(u"exe", true);
      sfxBox->setChecked(true);
      for (auto* r : radio) r->setEnabled(false);
    }
    // A saved FORMAT that names no known word leaves format_ at 0, so quz is chosen.
    if (format_ == 0) choose(u"quz", true);
    nameCombo->lineEdit()->selectAll();
    // LEVEL holds a displayed label, which select_level_label matches as text.
    std::u16string saved = (options_ & NQVKrnlUI::kUIPairs) ? u"" : read_setting(u"LEVEL", u"");
    select_level_label(saved);
  }

  // The last case-insensitive match wins. With no match, Normal (data 5) is selected, so a label
  // saved in another language also falls back to Normal. On the empty ISO list findData gives -1
  // and nothing is selected.
  void select_level_label(const std::u16string& label) {
    int index = -1;
    for (int i = 0; i < levelCombo->count(); ++i)
      if (EqualsNoCase(ui::FromQString(levelCombo->itemText(i)), label)) index = i;
    if (index < 0) index = levelCombo->findData(5);
    levelCombo->setCurrentIndex(index);
    level_changed();
  }

  // A name with a drive and backslash, or one starting with \\, is kept as it is; any other name
  // is taken relative to base_. For example, "C:\data\" plus "a.zip" gives "C:\data\a.zip".
  std::u16string full_name() const {
    std::u16string n = ui::WindowsPathText(ui::FromQString(nameCombo->currentText()));
    if ((n.size() >= 3 && n[1] == u':' && n[2] == u'\\') || n.rfind(u"\\\\", 0) == 0) return n;
    return base_ + n;
  }

  // A known extension is replaced; anything else gets the new one appended. "photos.7z" becomes
  // "photos.zip", but "v1.2" becomes "v1.2.zip".
  void rename_for(const std::u16string& w, int newFormat) {
    std::u16string name = ui::FromQString(nameCombo->currentText());
    size_t dot = name.rfind(u'.');
    std::u16string ext = dot == std::u16string::npos ? u"" : ToLower(name.substr(dot));
    bool known = ext == u".exe" || ext == u".quz" || ext == u".7z" || ext == u".zip" || ext == u".iso";
    if (known) name = name.substr(0, dot) + u"." + w;
    else name += u"." + w;
    SetPathText(nameCombo, ui::ToQString(name));
    auto single_with = [&](const std::u16string& newExt) {
      std::u16string s = single_;
      size_t sd = s.rfind(u'.');
      size_t ss = s.rfind(u'\\');
      if (sd != std::u16string::npos && (ss == std::u16string::npos || sd > ss)) s.resize(sd);
      return s + newExt;
    };
    // Leaving the SFX format undoes the suffix if the name is still the one made here. With
    // single_ "C:\x\setup.exe", "setup.quzsfx.exe" first becomes "setup.quzsfx.zip" and then
    // "setup.zip".
    if (sfxSuffix_ && newFormat != 2 && !single_.empty()) {
      if (EqualsNoCase(full_name(), single_with(u".quzsfx." + w))) {
        std::u16string n = ui::FromQString(nameCombo->currentText());
        size_t at = ToLower(n).rfind(u".quzsfx." + w);
        if (at != std::u16string::npos) SetPathText(nameCombo, ui::ToQString(n.substr(0, at) + u"." + w));
        sfxSuffix_ = false;
      }
    }
    // An SFX name equal to the single source path would write over the source, so ".quzsfx" goes
    // in: "setup.exe" becomes "setup.quzsfx.exe".
    if (newFormat == 2 && !single_.empty() && EqualsNoCase(full_name(), single_)) {
      std::u16string n = ui::FromQString(nameCombo->currentText());
      size_t nd = n.rfind(u'.');
      SetPathText(nameCombo, ui::ToQString((nd == std::u16string::npos ? n : n.substr(0, nd)) + u".quzsfx.exe"));
      sfxSuffix_ = true;
    }
  }

  // Unknown words change nothing. The SFX box, radio enabling, password permissions and level list
  // change only when the format itself changes. The radio, volume and solid state, the name and
  // the tabs are refreshed on every call.
  void choose(const std::u16string& word, bool rename) {
    const FormatWord* f = nullptr;
    for (const FormatWord& w : kWords)
      if (EqualsNoCase(word, w.word)) f = &w;
    if (!f) return;
    if (f->format != format_) {
      format_ = f->format;
      sfxBox->setChecked(f->sfxBox);
      for (auto* r : radio) r->setEnabled(f->radiosEnabled && !sfxMode_);
      set_password_permissions(f->password, f->encryptNames);
      // Kind 1 is the short list for quz and exe, 2 disables the list for iso, and 0 is the full
      // list.
      rebuild_levels(f->format == 1 || f->format == 2 ? 1 : f->format == 10 ? 2 : 0);
    }
    radioIndex_ = f->radio;
    radio[f->radio]->setChecked(true);
    volumeCombo->setEnabled(format_ == 1 || format_ == 2);
    update_solid();
    if (rename) rename_for(f->word, f->format);
    set_tabs(format_);
  }

  void rebuild_levels(int kind) {
    // Signals are blocked so clearing and refilling do not run level_changed for each item; it
    // runs once at the end. The iso branch returns before that call and leaves the thread combo as
    // it was.
    QSignalBlocker b(levelCombo);
    levelCombo->clear();
    if (kind == 2) {
      levelCombo->setEnabled(false);
      return;
    }
    levelCombo->setEnabled(true);
    for (const Level& l : LevelList(kind == 0)) levelCombo->addItem(ui::ToQString(l.label), l.value);
    levelCombo->setCurrentIndex(levelCombo->findData(5));
    level_changed();
  }

  // With nothing selected, as for iso, the level counts as Normal, 5.
  int level_value() const { return levelCombo->currentIndex() >= 0 ? levelCombo->currentData().toInt() : 5; }

  void level_changed() {
    // Store uses one thread and locks the combo. Any other level selects the last entry, which
    // equals the processor count.
    if (level_value() == 0 && levelCombo->isEnabled()) {
      threadCombo->setCurrentIndex(0);
      threadCombo->setEnabled(false);
    } else {
      threadCombo->setEnabled(true);
      threadCombo->setCurrentIndex(threadCombo->count() - 1);
    }
    update_solid();
  }

  void update_solid() {
    if (solidCombo->count() == 0) {
      solidCombo->addItem(ui::ToQString(Tr(u"SOLID", u"Solid")));
      solidCombo->addItem(ui::ToQString(Tr(u"NOSOLID", u"Non-Solid")));
    }
    // Solid applies only to 7z, format 5, above Store. Entry 0 is Solid and entry 1 is Non-Solid.
    bool on = format_ == 5 && level_value() != 0;
    solidCombo->setCurrentIndex(on ? 0 : 1);
    solidCombo->setEnabled(on);
  }

  void radio_clicked(int index) {
    choose(kRadioWords[index], true);
    bool pairs = (options_ & NQVKrnlUI::kUIPairs) != 0;
    // ISO turns off separate archives and, outside pairs mode, deleting the sources; the other
    // radios give them back. In pairs mode both stay as start_general left them.
    if (index == 3) {
      separate->setChecked(false);
      separate->setEnabled(false);
      if (!pairs) del->setEnabled(false);
    } else if (!pairs) {
      separate->setEnabled(true);
      del->setEnabled(true);
    }
  }

  // The password controls are reset even on a page not yet opened. The cleared flags make
  // fill_password show them off later too.
  void default_profile() {
    prompt->setChecked(true);
    del->setChecked(false);
    separate->setChecked(false);
    shutdown->setChecked(false);
    pw1->clear();
    pw2->clear();
    showBox->setChecked(false);
    namesBox->setChecked(false);
    encryptNames_ = false;
    showPassword_ = false;
    choose(u"quz", true);
    levelCombo->setCurrentIndex(levelCombo->findData(5));
  }

  void save_settings() {
    // A password mismatch on an opened page stops the whole save. The show and name-encryption
    // choices are written only when the page was opened.
    if (opened_.count(passwordPage) && !password_ok()) return;
    SettingsWriter w(this);
    if (opened_.count(passwordPage)) {
      w.put(u"SHOWPASSWORD", showBox->isChecked() ? u"1" : u"0");
      w.put(u"ENCRYPTNAME", namesBox->isChecked() ? u"1" : u"0");
    }
    // Passwords are never stored; one an older version stored is removed.
    w.put(u"PASSWORD", nullptr);
    w.put(u"OWPROMPT", prompt->isChecked() ? u"1" : u"0");
    w.put(u"DELETESOURCE", del->isChecked() ? u"1" : u"0");
    w.put(u"SFXFORMAT", sfxBox->isChecked() ? u"1" : u"0");
    w.put(u"SeparateArch", separate->isChecked() ? u"1" : u"0");
    // An SFX archive saves its radio word, quz, and SFXFORMAT=1 marks it as SFX. LEVEL stores the
    // displayed label.
    w.put(u"FORMAT", kRadioWords[radioIndex_]);
    w.put(u"LEVEL", ui::FromQString(levelCombo->currentText()));
  }

  // ---- Password ----
  void build_password() {
    passwordPage = new QWidget;
    ui::SetControlId(passwordPage, 111);
    auto* l = new QVBoxLayout(passwordPage);
    auto* g = new QGroupBox(QStringLiteral("Password"), passwordPage);
    auto* gl = new QVBoxLayout(g);
    gl->addWidget(new QLabel(QStringLiteral("&Enter password"), g));
    pw1 = edit(g, 1026);
    gl->addWidget(pw1);
    pw2Label = new QLabel(QStringLiteral("&Reenter password for verification"), g);
    ui::SetControlId(pw2Label, 1044);
    gl->addWidget(pw2Label);
    pw2 = edit(g, 1027);
    gl->addWidget(pw2);
    showBox = check(g, gl, 1035, "Sh&ow password");
    namesBox = check(g, gl, 1024, "Encrypt file &names");
    l->addWidget(g);
    l->addStretch();
    // Both fields accept at most 200 characters and start masked.
    for (auto* e : {pw1, pw2}) {
      e->setMaxLength(200);
      e->setEchoMode(QLineEdit::Password);
    }
    connect(showBox, &QCheckBox::toggled, this, [this](bool on) { show_changed(on); });
    TranslateWidget(passwordPage, u"//CmprsPW");
    fill_password();
  }

  // The page shows the saved (or reset) choices when it is first opened, whatever formats were
  // chosen before.
  void fill_password() {
    // The saved choices are shown only as far as the current format permits them.
    showBox->setChecked(showPassword_ && allowPassword_);
    namesBox->setChecked(encryptNames_ && allowNames_);
    show_changed(showBox->isChecked());
  }

  // A visible password needs no confirmation, so the second field and its label are hidden, and
  // password_ok skips the comparison.
  void show_changed(bool on) {
    pw1->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    pw2->setVisible(!on);
    pw2Label->setVisible(!on);
  }

  void set_password_permissions(bool password, bool names) {
    allowNames_ = names;
    allowPassword_ = password;
    pw1->setEnabled(password);
    pw2->setEnabled(password);
    showBox->setEnabled(password);
    namesBox->setEnabled(names);
    // A page not opened yet only remembers the permissions.
    if (!opened_.count(passwordPage)) return;
    // On an opened page, a format without passwords clears both fields and the show box; one
    // without name encryption clears that box.
    if (!password) {
      pw1->clear();
      pw2->clear();
      showBox->setChecked(false);
    }
    if (!names) namesBox->setChecked(false);
  }

  bool password_ok() {
    // The two fields are compared only while the password is masked.
    if (!showBox->isChecked() && pw1->text() != pw2->text()) {
      MessageBoxW(ui::HandleOf(this), Tr(u"PassError", u"Password is not match!").c_str(), u"Quorvel3",
                  MB_OK | MB_ICONWARNING);
      return false;
    }
    return true;
  }

  // ---- Comment, SFX ----
  void build_comment() {
    commentPage = new QWidget;
    ui::SetControlId(commentPage, 106);
    auto* l = new QVBoxLayout(commentPage);
    comment = new QPlainTextEdit(commentPage);
    ui::SetControlId(comment, 1040);
    l->addWidget(comment);
  }

  void build_sfx() {
    sfxPage = new QWidget;
    ui::SetControlId(sfxPage, 105);
    auto* l = new QVBoxLayout(sfxPage);
    auto* g = new QGroupBox(QStringLiteral("Setting"), sfxPage);
    auto* gl = new QVBoxLayout(g);
    gl->addWidget(new QLabel(QStringLiteral("Path to extract"), g));
    // sfxEdit[0] to sfxEdit[3] go to extractPath, setupProgram, iconFile and logoFile in on_ok, in
    // that order.
    sfxEdit[0] = edit(g, 1027);
    gl->addWidget(sfxEdit[0]);
    gl->addWidget(new QLabel(QStringLiteral("Setup program"), g));
    sfxEdit[1] = edit(g, 1028);
    gl->addWidget(sfxEdit[1]);
    l->addWidget(g);
    auto* c = new QGroupBox(QStringLiteral("Customize SFX icon and logo"), sfxPage);
    auto* cl = new QVBoxLayout(c);
    cl->addWidget(new QLabel(QStringLiteral("Load SFX icon from the file"), c));
    auto* r1 = new QHBoxLayout;
    sfxEdit[2] = edit(c, 1029);
    r1->addWidget(sfxEdit[2]);
    QPushButton* b1 = push(c, r1, 1019, "Browse");
    cl->addLayout(r1);
    cl->addWidget(new QLabel(QStringLiteral("Load SFX logo from the file"), c));
    auto* r2 = new QHBoxLayout;
    sfxEdit[3] = edit(c, 1030);
    r2->addWidget(sfxEdit[3]);
    QPushButton* b2 = push(c, r2, 1020, "Browse");
    cl->addLayout(r2);
    l->addWidget(c);
    admin = check(sfxPage, l, 1048, "&Request administrative access");
    for (auto* e : sfxEdit) e->setMaxLength(200);
    connect(b1, &QPushButton::clicked, this, [this] {
      std::u16string f = g_fileDialog(this, false, QStringLiteral("Icon files(*.ico);;All files(*.*)"), u"");
      if (!f.empty()) SetPathText(sfxEdit[2], ui::ToQString(f));
    });
    connect(b2, &QPushButton::clicked, this, [this] {
      std::u16string f =
          g_fileDialog(this, false, QStringLiteral("bmp files(*.bmp);;jpg files(*.jpg);;All files(*.*)"), u"");
      if (!f.empty()) SetPathText(sfxEdit[3], ui::ToQString(f));
    });
    TranslateWidget(sfxPage, u"//CompressSetSfx");
  }

  // ---- Magic page ----
  void build_signature() {
    sigPage = new QWidget;
    ui::SetControlId(sigPage, 109);
    auto* l = new QVBoxLayout(sigPage);
    // The maker's page the text pointed to does not exist here: the pointer is left out.
    auto* intro = new QLabel(QStringLiteral("    Magic page can be compressed into quz archive and would be displayed before "
                                            "the quz archive openning."),
                             sigPage);
    intro->setWordWrap(true);
    l->addWidget(intro);
    sigNone = new QRadioButton(QStringLiteral("&Not use magic page"), sigPage);
    ui::SetControlId(sigNone, 1070);
    sigCustom = new QRadioButton(QStringLiteral("Use &customized magic page"), sigPage);
    ui::SetControlId(sigCustom, 1071);
    l->addWidget(sigNone);
    l->addWidget(sigCustom);
    auto* grid = new QGridLayout;
    sigW = edit(sigPage, 1059);
    sigH = edit(sigPage, 1061);
    sigFile = edit(sigPage, 1052);
    ui::MarkHostPath(sigFile);
    grid->addWidget(new QLabel(QStringLiteral("Width"), sigPage), 0, 0);
    grid->addWidget(sigW, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("pixels"), sigPage), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Height"), sigPage), 1, 0);
    grid->addWidget(sigH, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("pixels"), sigPage), 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("HTML file"), sigPage), 2, 0);
    grid->addWidget(sigFile, 2, 1);
    auto* browseRow = new QHBoxLayout;
    sigBrowse = push(sigPage, browseRow, 1051, "&Browse");
    grid->addLayout(browseRow, 2, 2);
    l->addLayout(grid);
    auto* row = new QHBoxLayout;
    sigPreview = push(sigPage, row, 1055, "&Preview");
    QPushButton* save = push(sigPage, row, 1056, "&Save config");
    save->setToolTip(QStringLiteral("Save the configuration and the it would be used in new created QUZ archive."));
    l->addLayout(row);
    l->addStretch();
    TranslateWidget(sigPage, u"//CompressSig");
    connect(sigNone, &QRadioButton::clicked, this, [this] { sig_enable(); });
    connect(sigCustom, &QRadioButton::clicked, this, [this] { sig_enable(); });
    // The chosen file is validated on a copy of sig_ holding the typed size, and is shown only if
    // it passes. read_tab(false) keeps the typed path out of that check.
    connect(sigBrowse, &QPushButton::clicked, this, [this] {
      std::u16string f = g_fileDialog(this, false, QStringLiteral("html files(*.html *.htm)"), u"");
      if (f.empty() || !read_tab(false)) return;
      SignatureSettings s = sig_;
      s.htmlFile = f;
      if (ValidateSignature(&s, true, this)) sigFile->setText(ui::ToQString(f));
    });
    connect(sigPreview, &QPushButton::clicked, this, [this] {
      if (!read_tab(true)) return;
      SignatureSettings s = sig_;
      if (!ValidateSignature(&s, true, this)) return;
      // A size below 1 means 660 by 368, and a side under 240 is refused. Width 0 and height 200
      // give 660 by 200 and the message.
      int w = s.width < 1 ? 660 : s.width, h = s.height < 1 ? 368 : s.height;
      if (w < 240 || h < 240) {
        MessageBoxW(ui::HandleOf(this),
                    FormatW(Tr(u"SigSizeInvalid", u"Please make sure the width is greater than %d and the height is "
                                                  u"greater than %d!").c_str(), 240, 240).c_str(),
                    u"Quorvel", MB_OK | MB_ICONERROR);
        return;
      }
      ShowSignatureViewer(s.htmlFile, w, h, -1, this);
    });
    // Save config writes all five keys, while on_ok writes only the size and, in custom mode, the
    // HTML file.
    connect(save, &QPushButton::clicked, this, [this] {
      if (!read_tab(true)) return;
      if (!ValidateSignature(&sig_, true, this)) return;
      SettingsWriter w(this);
      w.put(u"SigWidth", FormatW(u"%d", sig_.width));
      w.put(u"SigHeight", FormatW(u"%d", sig_.height));
      w.put(u"HtmlFile", sig_.htmlFile);
      w.put(u"AdUser", sig_.adUser);
      w.put(u"UseSig", FormatW(u"%d", sig_.mode));
    });
  }

  // Called by RunCompressSheet after the constructor has loaded sig_. The path is shown in native
  // form, and read_tab turns it back into Windows form.
  void fill_signature() {
    sigW->setText(QString::number(sig_.width));
    sigH->setText(QString::number(sig_.height));
    sigFile->setText(ui::ToQString(ui::NativePathText(sig_.htmlFile)));
    (sig_.mode ? sigCustom : sigNone)->setChecked(true);
    sig_enable();
  }

  // Only the custom mode enables the size, file, browse and preview controls.
  void sig_enable() {
    bool on = sigCustom->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{sigW, sigH, sigFile, sigBrowse, sigPreview}) w->setEnabled(on);
  }

  bool read_tab(bool withPath) {
    bool okW = false, okH = false;
    int w = sigW->text().toInt(&okW), h = sigH->text().toInt(&okH);
    // Both sizes must parse as integers. Focus goes to the width if it is bad, otherwise to the
    // height, and sig_ stays unchanged.
    if (!okW || !okH) {
      QApplication::beep();
      (okW ? sigH : sigW)->setFocus();
      return false;
    }
    sig_.width = w;
    sig_.height = h;
    sig_.mode = sigCustom->isChecked() ? 1 : 0;
    if (withPath) sig_.htmlFile = ui::WindowsPathText(ui::FromQString(sigFile->text()));
    return true;
  }

  // ---- Tabs and OK ----
  void set_tabs(int format) {
    // General and Password always show, Comment and Magic page for quz and exe, and SFX only for
    // exe.
    std::vector<std::pair<QWidget*, std::u16string>> want = {{general, Tr(u"TabGener", u"General")},
                                                              {passwordPage, Tr(u"PW", u"Password")}};
    if (format == 1 || format == 2) {
      want.push_back({commentPage, Tr(u"TabCmt", u"Comment")});
      want.push_back({sigPage, Tr(u"Signature", u"Magic page")});
    }
    if (format == 2) want.push_back({sfxPage, Tr(u"TabSfx", u"SFX")});
    // Blocked signals keep the rebuild from marking pages as opened. removeTab does not delete the
    // pages, so their contents survive. The current page stays current if it is still shown;
    // otherwise General becomes current.
    QSignalBlocker b(tabs);
    QWidget* current = tabs->currentWidget();
    while (tabs->count() > 0) tabs->removeTab(0);
    for (auto& [w, title] : want) tabs->addTab(w, ui::ToQString(title));
    int i = tabs->indexOf(current);
    tabs->setCurrentIndex(i >= 0 ? i : 0);
  }

  // Fills result from the pages and returns false, which keeps the dialog open, on any refused
  // value. The option bits follow the check boxes: 0x1 prompt, 0x2 delete, 0x80 separate and
  // 0x80000000 shut down, plus 0x4 for encrypted names further down.
  bool on_ok() {
    // General
    result.options = (prompt->isChecked() ? 0x1u : 0u) | (del->isChecked() ? 0x2u : 0u) |
                     (separate->isChecked() ? 0x80u : 0u) | (shutdown->isChecked() ? 0x80000000u : 0u);
    // A checked SFX box makes the format 2, whatever radio is set.
    int format = sfxBox->isChecked() ? 2 : format_;
    std::u16string path = full_name();
    const WCHAR* ext = ext_of_format(format);
    size_t dot = path.rfind(u'.');
    size_t slash = path.rfind(u'\\');
    std::u16string cur = dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash) ? u"" : path.substr(dot);
    // The extension is appended unless the path already ends in it, so "C:\d\a.zip" saved as 7z
    // becomes "C:\d\a.zip.7z". A dot before the last backslash does not count.
    if (!EqualsNoCase(cur, ext)) path += ext;
    result.format = format;
    result.archivePath = path;
    // ~0 asks for a solid 7z archive; every other case is non-solid.
    result.solid = format == 5 && solidCombo->currentIndex() == 0 ? ~0ULL : 0;
    result.level = level_value();
    // Entry i of the thread list stands for i + 1 threads.
    result.threads = threadCombo->currentIndex() + 1;
    result.volume = ~0ULL;
    if (format == 1 || format == 2) {
      result.volume = ParseVolumeSize(ui::FromQString(volumeCombo->currentText()));
      // Volumes below 10240 bytes for quz or 309760 for an SFX are refused. ~0, meaning no split,
      // is always accepted, and other formats always get it.
      ULONGLONG min = format == 1 ? 10240 : 309760;
      if (result.volume != ~0ULL && result.volume < min) {
        MessageBoxW(ui::HandleOf(this),
                    FormatW(Tr(u"MinFMT", u"The split volume size must be more than %d B").c_str(),
                            static_cast<int>(min)).c_str(),
                    u"", MB_OK | MB_ICONWARNING);
        return false;
      }
    }
    // Password
    bool passwordOpened = opened_.count(passwordPage) != 0;
    if (passwordOpened) {
      if (!password_ok()) return false;
      encryptNames_ = namesBox->isChecked();
    }
    // If the page was never opened, encryptNames_ keeps its saved value and pw1 is still empty.
    result.password = allowPassword_ ? ui::FromQString(pw1->text()) : u"";
    if (encryptNames_ && allowNames_) result.options |= 0x4;
    // Comment
    if (opened_.count(commentPage) && !comment->toPlainText().isEmpty())
      result.comment = ui::FromQString(comment->toPlainText());
    // Magic page
    if (opened_.count(sigPage)) {
      if (!read_tab(true)) return false;
      if (!ValidateSignature(&sig_, true, this)) return false;
      SettingsWriter w(this);
      w.put(u"SigWidth", FormatW(u"%d", sig_.width));
      w.put(u"SigHeight", FormatW(u"%d", sig_.height));
      if (sig_.mode == 1) w.put(u"HtmlFile", sig_.htmlFile);
      sigValid_ = true;
    }
    // An unopened magic page uses the constructor's validation of the saved settings.
    result.signature = sigValid_ ? sig_ : SignatureSettings{};
    // SFX
    if (opened_.count(sfxPage)) {
      // SFX paths are copied only from an opened page. A path that RefuseLongPath rejects keeps
      // the dialog open.
      WCHAR* fields[4] = {result.sfx.extractPath, result.sfx.setupProgram, result.sfx.iconFile, result.sfx.logoFile};
      for (int i = 0; i < 4; ++i) {
        std::u16string text = ui::FromQString(sfxEdit[i]->text());
        if (RefuseLongPath(this, text)) return false;
        CopyPath(fields[i], text);
      }
      result.sfx.requireAdministrator = admin->isChecked() ? 1 : 0;
    }
    return true;
  }

 public:
  QTabWidget* tabs;
  QWidget *general, *passwordPage, *commentPage, *sigPage, *sfxPage;
  QComboBox *nameCombo, *levelCombo, *solidCombo, *threadCombo, *volumeCombo;
  QRadioButton* radio[4];
  QCheckBox *prompt, *del, *sfxBox, *separate, *shutdown;
  QPushButton *saveButton, *defaultButton;
  QLineEdit *pw1, *pw2;
  QLabel* pw2Label;
  QCheckBox *showBox, *namesBox;
  QPlainTextEdit* comment;
  QLineEdit* sfxEdit[4];
  QCheckBox* admin;
  QRadioButton *sigNone, *sigCustom;
  QLineEdit *sigW, *sigH, *sigFile;
  QPushButton *sigBrowse, *sigPreview;

 private:
  // The flag bits the caller passed, tested against NQVKrnlUI::kUIPairs and kUISfxMode.
  uint32_t options_;
  bool sfxMode_ = false;
  // format_ 0 means no format has been chosen yet. radioIndex_ indexes kRadioWords and radio[].
  int format_ = 0, radioIndex_ = 1;
  // base_ is the folder put in front of relative names; single_ is the single source path used for
  // SFX naming.
  std::u16string base_, single_;
  // True while the name carries the .quzsfx part that rename_for added.
  bool sfxSuffix_ = false;
  // The first two are the saved choices; allowPassword_ and allowNames_ are what the current
  // format permits.
  bool encryptNames_ = false, showPassword_ = false, allowPassword_ = true, allowNames_ = true;
  SignatureSettings sig_;
  // True once sig_ has passed validation, either at construction or in on_ok.
  bool sigValid_ = false;
  // Pages made current at least once; only their controls feed result and the saved settings.
  std::set<QWidget*> opened_;

  friend bool RunCompressSheet(uint32_t, const std::u16string&, const std::u16string&, CompressSheetResult*);
};

bool RunCompressSheet(uint32_t options, const std::u16string& initialName, const std::u16string& singleSource,
                      CompressSheetResult* out) {
  // The active window, if there is one, becomes the dialog's parent.
  CompressSheet sheet(options, QApplication::activeWindow());
  // fill_signature needs the sig_ loaded by the constructor. SetInitialName must run before exec,
  // because it fills General and picks the format.
  sheet.fill_signature();
  sheet.SetInitialName(initialName, singleSource);
  sheet.resize(520, 460);
  // result is copied out only when the dialog was accepted.
  if (sheet.exec() != QDialog::Accepted) return false;
  *out = sheet.result;
  return true;
}

}  // namespace jxkrnlui
