// The command line: tokeniser, the short-lived commands run before the single-instance check,
// open types and the elevated integration child.
#include "jextor.h"

#include <qvcommon.h>
#include <quzformat.h>
#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/hold.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <cwctype>

namespace jextor {
namespace {

bool is_alpha(WCHAR c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }

bool starts_no_case(const WCHAR* s, const WCHAR* prefix) {
  size_t n = std::char_traits<char16_t>::length(prefix);
  return std::char_traits<char16_t>::length(s) >= n && CompareNoCase(std::u16string_view(s, n), prefix) == 0;
}

// Loads JXKrnlUI.dll's object; nullptr (and the module in *module) when anything is missing.
NQVKrnlUI::IQV_MyQuzCoreUI* load_core_ui(HMODULE* module) {
  *module = LoadLibraryW((ProgramFolder() + u"JXKrnlUI.dll").c_str());
  if (!*module) return nullptr;
  auto get = reinterpret_cast<NQVKrnlUI::PFN_GetIQV_QuzCoreUI>(GetProcAddress(*module, "GetIQV_QuzCoreUI"));
  return get ? get() : nullptr;
}

// A path item holds at most 259 characters: a longer path is refused (cut, it would name
// another file), noted in o->tooLong.
bool copy_item(std::array<WCHAR, 260>* item, const WCHAR* text, size_t length, JobOptions* o) {
  item->fill(0);
  if (length > 259) {
    if (o && o->tooLong.empty()) o->tooLong.assign(text, length);
    return false;
  }
  std::memcpy(item->data(), text, length * sizeof(WCHAR));
  return true;
}

// A message box of the commands; where nobody can answer (offscreen, no test script) it is one
// line on stderr and takes the answer that keeps things (No).
int box(const std::u16string& text, const WCHAR* caption, UINT type) {
  if (ui::TellNobody(caption && *caption ? std::u16string(caption) + u": " + text : text))
    return (type & 0xF) == MB_YESNO ? IDNO : IDOK;
  return MessageBoxW(nullptr, text.c_str(), caption, type);
}

void refuse_long_path(const std::u16string& path) {
  std::u16string text = Tr(u"PathTooLong", u"The path is too long (more than 259 characters):") + u"\n" + ui::ReadableText(path);
  box(text, nullptr, MB_OK | MB_ICONERROR);
}

// The operations show windows: without a display they are refused as the program is.
bool refuse_without_display() {
  std::string reason = ui::NoDisplayReason();
  if (reason.empty()) return false;
  std::fprintf(stderr, "JextorDriver: %s\n", reason.c_str());
  return true;
}

// The process's exit code for an operation's result: 0 the job did all it was asked, 1 it ran
// to its end but items failed, 2 it failed, was broken off or never started (a sheet cancelled).
int exit_code_of(int result) {
  if (result == 0) return 0;
  return result == NQVKrnlUI::kUIItemsFailed ? 1 : 2;
}

// An option's path value in Windows form: a native one is mapped as path arguments are.
std::u16string option_path(const WCHAR* value) { return ui::WindowsPathText(value); }

// Options of one argument; true when it was one.
bool take_option(const WCHAR* a, JobOptions* o) {
  if (starts_no_case(a, u"-o:")) {
    o->destination = option_path(a + 3);
  } else if (starts_no_case(a, u"-s:")) {
    o->destination = option_path(a + 3);
    o->askOverwrite = 1;
  } else if (starts_no_case(a, u"-ModifiablePath:")) {
    o->defaultFolder = option_path(a + 16);
  } else {
    return false;
  }
  return true;
}

// The list file's text: UTF-16LE with BOM, else UTF-8.
bool read_list_file(const WCHAR* path, std::u16string* text) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  CloseHandle(h);
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    text->resize((bytes.size() - 2) / 2);
    std::memcpy(text->data(), bytes.data() + 2, text->size() * 2);
  } else {
    std::string_view v(bytes);
    if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    *text = Utf8ToUtf16(v);
  }
  return true;
}

class WinInFile final : public quz::InFile {
 public:
  explicit WinInFile(HANDLE h) : h_(h) {}
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    *got = 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(pos);
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN)) return E_FAIL;
    while (*got < size) {
      DWORD n = 0;
      if (!ReadFile(h_, static_cast<uint8_t*>(data) + *got, static_cast<DWORD>(std::min<size_t>(size - *got, 1 << 20)), &n, nullptr))
        return E_FAIL;
      if (n == 0) break;
      *got += n;
    }
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(h_, &s)) return E_FAIL;
    *size = static_cast<uint64_t>(s.QuadPart);
    return S_OK;
  }

 private:
  HANDLE h_;
};

// Each source is an item of the job: the exit code says whether all, some or none converted.
int run_convert(NQVKrnlUI::IQV_MyQuzCoreUI* ui, int argc, WCHAR* const* argv) {
  bool mountAfter = argc > 0 && starts_no_case(argv[argc - 1], u"-mount:");
  int sources = mountAfter ? argc - 1 : argc;
  std::u16string caption = Tr(u"Prmpt", u"Prompt");
  int done = 0, failed = 0;
  for (int i = 0; i < sources; ++i) {
    if (!PathFileExistsW(argv[i])) {
      // Skipped, and said: a conversion that did nothing must not end without a word.
      box(Tr(u"NoSrcFile", u"The file does not exist:") + u"\n" + ui::ReadableText(argv[i]), nullptr, MB_OK | MB_ICONERROR);
      ++failed;
      continue;
    }
    std::u16string target = ConvertTargetName(argv[i]);
    if (PathFileExistsW(target.c_str())) {
      if (mountAfter) {
        std::u16string q = Tr(u"DFEM", u"Destination file exists, Would you like to map it?");
        if (box(q, caption.c_str(), MB_SYSTEMMODAL | MB_ICONQUESTION | MB_YESNO) == IDYES) {
          StartMountProcess(target.c_str());
          continue;
        }
      } else {
        std::u16string q = Tr(u"DFED", u"Destination file exists, Would you like to overwrite it?");
        // Declined: this source is not converted, which the exit code says.
        if (box(q, caption.c_str(), MB_SYSTEMMODAL | MB_ICONQUESTION | MB_YESNO) != IDYES) {
          ++failed;
          continue;
        }
        DeleteFileW(target.c_str());
      }
    }
    // The library reads a whole path field.
    std::array<WCHAR, 260> source;
    JobOptions o;
    if (!copy_item(&source, argv[i], std::char_traits<char16_t>::length(argv[i]), &o)) {
      refuse_long_path(o.tooLong);
      ++failed;
      continue;
    }
    if (refuse_without_display()) return 2;
    CUICallback callback(3, mountAfter ? 1 : 0, argv[i], 0);
    int result = ui->Convert(&callback, reinterpret_cast<const NQVKrnlUI::PathItem*>(source.data()), 1);
    if (result == 0) ++done;
    else ++failed;
  }
  if (failed == 0) return 0;
  return done > 0 ? 1 : 2;
}

int run_append(NQVKrnlUI::IQV_MyQuzCoreUI* ui, int argc, WCHAR* const* argv) {
  const WCHAR* archive = argv[argc - 1];
  int type = DetectArchiveSignature(archive);
  if (type != 1 && type != 7) {
    box(FormatW(u"%s doesnot support append file(s)", ui::ReadableText(archive).c_str()), nullptr, MB_OK);
    return 2;
  }
  std::vector<std::array<WCHAR, 260>> items(static_cast<size_t>(argc - 1));
  JobOptions o;
  for (int i = 0; i + 1 < argc; ++i) {
    if (!copy_item(&items[static_cast<size_t>(i)], argv[i], std::char_traits<char16_t>::length(argv[i]), &o)) {
      refuse_long_path(o.tooLong);
      return 2;
    }
  }
  if (refuse_without_display()) return 2;
  CUICallback callback(4, 0, std::u16string(), type);
  return exit_code_of(
      ui->Update(&callback, nullptr, 0, reinterpret_cast<const NQVKrnlUI::PathItem*>(items.data()), argc - 1, archive, 1));
}

}  // namespace

CommandLine ParseCommandLine(const WCHAR* text) {
  CommandLine cl;
  // Split by the rules every process start quotes by (CommandLineToArgvW's), so an argument
  // holding a quote, a backslash before a quote or a blank comes back as it was given.
  std::vector<std::u16string> tokens = SplitCommandLine(text ? std::u16string_view(text) : std::u16string_view());
  std::vector<size_t> starts;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::u16string& token = tokens[i];
    if (i > 0 && cl.mode == 0 && token.size() >= 1 && token[0] == u'-' && !is_alpha(token.size() > 2 ? token[2] : 0)) {
      WCHAR letter = token.size() > 1 ? token[1] : 0;
      CharUpperBuffW(&letter, 1);
      cl.mode = letter;
      if (cl.mode == 0) cl.mode = u'-';  // a lone "-"
      continue;
    }
    starts.push_back(cl.text.size());
    cl.text += token;
    cl.text.push_back(0);
  }
  cl.text.push_back(0);
  for (size_t at : starts) cl.args.push_back(cl.text.data() + at);
  return cl;
}

int GetOpenType(const WCHAR* path) {
  std::u16string ext = PathFindExtensionW(path);
  auto is = [&](const WCHAR* e) { return CompareNoCase(ext, e) == 0; };
  if (is(u".7z")) return 0;
  if (is(u".wim")) return 1;
  int key = is(u".quz") ? kQuzOpenType : is(u".zip") ? kZipOpenType : is(u".rar") ? kRarOpenType : -1;
  if (key < 0) return 1;
  return MainIni().ReadInt(key, 1) != 1 ? 1 : 0;
}

JobOptions ParseJobOptions(int argc, WCHAR* const* argv) {
  JobOptions o;
  if (argc <= 0) return o;
  if (!starts_no_case(argv[0], u"-t:")) {
    for (int i = 0; i < argc; ++i) {
      if (take_option(argv[i], &o)) continue;
      std::array<WCHAR, 260> item;
      if (copy_item(&item, argv[i], std::char_traits<char16_t>::length(argv[i]), &o)) o.items.push_back(item);
    }
    return o;
  }
  int count = 0;
  if (argc > 1 && starts_no_case(argv[1], u"-n:")) count = std::atoi(Utf16ToUtf8(argv[1] + 3).c_str());
  std::u16string text;
  if (count > 0 && read_list_file(argv[0] + 3, &text)) {
    size_t pos = 0;
    while (static_cast<int>(o.items.size()) < count && pos < text.size()) {
      size_t nl = text.find(u'\n', pos);
      size_t end = nl == std::u16string::npos ? text.size() : nl;
      std::u16string_view line(text.data() + pos, end - pos);
      // Sennet ends each line in CR CR LF (its text-mode writer doubles the CR); a Windows-side
      // name never holds a CR (the layer maps a Linux one to U+F00D), so every trailing CR goes.
      while (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
      std::array<WCHAR, 260> item;
      if (!copy_item(&item, line.data(), line.size(), &o)) break;  // the job is refused
      o.items.push_back(item);
      pos = end + 1;
    }
  }
  if (argc > 2) take_option(argv[argc - 1], &o);
  return o;
}

std::u16string ConvertTargetName(const std::u16string& path) {
  // Only the file name's extension counts: "Z:\a.b\file" is "file" without one.
  size_t name = path.find_last_of(u"\\/");
  name = name == std::u16string::npos ? 0 : name + 1;
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || dot < name || CompareNoCase(std::u16string_view(path).substr(dot + 1), u"quz") == 0)
    return path + u".quz";
  return path.substr(0, dot + 1) + u"quz";
}

int DetectArchiveSignature(const WCHAR* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  WinInFile file(h);
  uint8_t head[4] = {};
  size_t got = 0;
  int code = 0;
  if (SUCCEEDED(file.ReadAt(0, head, 4, &got)) && got >= 2) {
    uint64_t end = 0;
    if (quz::FindProgramEnd(&file, &end) == S_OK) {
      uint8_t tail[4] = {};
      if (SUCCEEDED(file.ReadAt(end, tail, 4, &got)) && got == 4) {
        if (!std::memcmp(tail, "Rar!", 4)) code = 4;
        else if (!std::memcmp(tail, "PK", 2)) code = 8;
        else if (!std::memcmp(tail, "7z", 2)) code = 6;
        else {
          uint32_t length = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<uint32_t>(tail[3]) << 24;
          uint8_t sig[3] = {};
          if (SUCCEEDED(file.ReadAt(end + 4 + length, sig, 3, &got)) && got == 3 && !std::memcmp(sig, "QUZ", 3)) code = 2;
        }
      }
    }
    if (code == 0) {
      if (got >= 3 && !std::memcmp(head, "QUZ", 3)) code = 1;
      else if (!std::memcmp(head, "Rar!", 4)) code = 3;
      else if (!std::memcmp(head, "PK", 2)) code = 7;
      else if (!std::memcmp(head, "7z", 2)) code = 5;
      else if (!std::memcmp(head, "MSCF", 4)) code = 9;
    }
  }
  CloseHandle(h);
  return code;
}

void StartMountProcess(const WCHAR* path) {
  std::u16string line = MakeCommandLine(ProgramPath(), {u"-m", path});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

namespace {

// Records the parts a Quz set is assembled from, as its reader opens them.
class PartRecorder final : public quz::OpenCallback {
 public:
  explicit PartRecorder(const std::u16string& first) : first_(first) {
    size_t slash = first.find_last_of(u'\\');
    folder_ = slash == std::u16string::npos ? u"" : first.substr(0, slash + 1);
  }
  void OnVolumeSet(bool* keepPartialItems) override { *keepPartialItems = false; }
  HRESULT GetVolumeName(std::u16string* name) override {
    *name = first_;
    return S_OK;
  }
  HRESULT OpenVolume(const std::u16string& name, std::unique_ptr<quz::InFile>* file) override {
    std::u16string path = name.find(u'\\') == std::u16string::npos ? folder_ + name : name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return S_FALSE;
    handles.push_back(h);
    file->reset(new WinInFile(h));
    parts.push_back(path);
    return S_OK;
  }
  ~PartRecorder() override {
    for (HANDLE h : handles) CloseHandle(h);
  }
  std::vector<std::u16string> parts;
  std::vector<HANDLE> handles;

 private:
  std::u16string first_, folder_;
};

// The files a converted source is: every part of a whole Quz set, else the file itself. A set
// whose parts cannot be told (damaged, its names encrypted) gives none: deleting part 1 alone
// would leave the others as an unreadable remainder.
std::vector<std::u16string> source_files(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  PartRecorder recorder(path);
  quz::Archive archive;
  HRESULT hr = archive.Open(std::make_unique<WinInFile>(h), &recorder);
  std::vector<std::u16string> files;
  std::u16string next;
  if (hr == S_OK && archive.isVolumeSet()) {
    if (archive.setDamage() == 0) {
      files.push_back(path);
      for (const auto& p : recorder.parts)
        if (std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
    }
  } else if (hr == S_OK || hr == S_FALSE || !quz::NextVolumeName(path, &next)) {
    files.push_back(path);  // one file, or no Quz at all
  }
  archive.Close();
  CloseHandle(h);
  return files;
}

// What is not deleted is said, with why: a drive shows it (one that holds it would write it back).
void delete_source(const WCHAR* path) {
  const std::vector<std::u16string> files = source_files(path);
  auto refuse = [&](const std::u16string& file, const std::u16string& why) {
    box(Tr(u"SrcNotDeleted", u"The source file was not deleted:") + u"\n" + ui::ReadableText(file) + u"\n" + why,
        Tr(u"Prmpt", u"Prompt").c_str(), MB_OK | MB_ICONWARNING);
  };
  // Nothing of a set goes while a drive shows one part: the rest would be an unreadable remainder.
  for (const auto& file : files) {
    WCHAR letter = 0;
    if (FileHeldForWriteBack(file.c_str(), &letter)) {
      std::u16string why = HeldFileReason(letter);
      why[0] = u'I';
      return refuse(file, why + u".");
    }
    if (letter) return refuse(file, FormatW(u"It is mapped as drive %c:; unmap that drive first.", letter));
  }
  for (const auto& file : files) {
    if (DeleteFileW(file.c_str())) continue;
    WCHAR text[520] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text, 520, nullptr);
    refuse(file, text);
  }
}

}  // namespace

int CUICallback::OnResult(const WCHAR* path, const WCHAR* secondPath, int error, int) {
  if (error) return 0;
  if (mountAfter_ && secondPath) StartMountProcess(secondPath);
  // This callback's own kind says a conversion: the notice's kind is the engine's (2 for a
  // converted source), never this program's 3.
  if (kind_ == 3 && path) AskDeleteSource(path);
  return 0;
}

void AskDeleteSource(const WCHAR* path) {
  static const WCHAR* const kKeys[] = {u"DeleteNonInstantArchive"};
  CIniSettings plug(u"Plug.ini", u"Calvoro", kKeys, 1);
  int stored = plug.ReadInt(0, 0);
  if (stored == 1) {
    delete_source(path);
    return;
  }
  if (stored != 0) return;
  if (ui::NobodyToAsk()) {
    box(Tr(u"WhDel", u"Conversion completed! Would you like to delete the source file?"), Tr(u"Prmpt", u"Prompt").c_str(),
        MB_YESNO);
    return;
  }
  MessageBoxParams params;
  auto put = [](WCHAR* dst, const std::u16string& s) {
    std::memcpy(dst, s.c_str(), std::min<size_t>(s.size(), 259) * sizeof(WCHAR));
  };
  put(params.checkText, Tr(u"DonotAsk", u"Don't ask again!"));
  put(params.yesText, Tr(u"Yes", u"&Yes"));
  put(params.noText, Tr(u"No", u"&No"));
  params.checkOn = 1;
  params.options = 1;
  params.type = MB_YESNO;
  std::u16string text = Tr(u"WhDel", u"Conversion completed! Would you like to delete the source file?");
  std::u16string caption = Tr(u"Prmpt", u"Prompt");
  int r = ShowMessageBox(nullptr, caption.c_str(), text.c_str(), &params);
  int button = r & 0xFFFF;
  if (button == IDYES) delete_source(path);
  if ((r & 0x1000000) && (button == IDYES || button == IDNO)) {
    WCHAR v[2] = {button == IDYES ? u'1' : u'2', 0};
    WritePrivateProfileStringW(u"Calvoro", u"DeleteNonInstantArchive", v, plug.path().c_str());
  }
}

void RunIntegrationRequest() {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, u"quorvel_config_integration");
  if (!mapping) return;
  auto* block = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  HMODULE common = block ? LoadLibraryW((ProgramFolder() + u"JXCommon.dll").c_str()) : nullptr;
  auto entry = common ? reinterpret_cast<NQVCommon::PFN_QueryInterface>(GetProcAddress(common, "QueryInterface")) : nullptr;
  NQVCommon::IQVFileAssociate* assoc = nullptr;
  if (entry && entry(&NQVCommon::CLSID_QVFileAssociate, reinterpret_cast<void**>(&assoc)) == 0 && assoc) {
    // Any process of the user can write the block: the count and every extension are bounded.
    uint32_t count;
    std::memcpy(&count, block, 4);
    count = std::min<uint32_t>(count, kMaxIntegrationRecords);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* r = block + 4 + static_cast<size_t>(i) * kIntegrationRecordSize;
      uint32_t changed, value;
      std::memcpy(&changed, r, 4);
      if (changed == 1) {
        WCHAR ext[33] = {};
        std::memcpy(ext, r + 4, 64);
        std::memcpy(&value, r + 68, 4);
        if (value == 1) assoc->Associate(ext);
        else assoc->Restore(ext);
      } else if (changed == 2) {
        std::memcpy(&value, r + 4, 4);
        if (value) RegisterDropHandler();
        else UnregisterDropHandler();
      }
    }
    assoc->Release();
  }
  if (common) FreeLibrary(common);
  if (block) UnmapViewOfFile(block);
  CloseHandle(mapping);
}

void PrintHelp() {
  if (fcntl(1, F_GETFD) == -1) return;
  static const char16_t* const kTexts[] = {
      u"\nJextor Driver Commands\nMount archive(s):\n\tQuorvel3 -m archive_name [more archives, use space to separate] [-drv:DriveNameAndPath] [-NoWriteback:] [-attach:]\n",
      u"\nUnmount drive:\n\tQuorvel3 -unmount:DriveName\n",
      u"\nUnmount all drives:\n\tQuorvel3 -unmountall\n",
      u"\nMount vhd format with specified partition:\n\tQuorvel3 -m vhd_file [-drv:DestDriveName] [-part:volume_index(0,1...)] [-NoWriteback:]\n",
      u"\nCompress files:\n\tQuorvel3 -C file_name [more files separated by space] [-o:Destination archive name]\n",
      u"\nExtract archives:\n\tQuorvel3 -E archive_name [more archive names separated by space] [-o:Destination path]\n",
      u"\nConvert archives to quz format:\n\tQuorvel3 -T archive_name [more files separated by space] -o:Destination_Quz_name\n",
  };
  std::u16string all = u"\n";
  all += kBanner;
  for (const char16_t* t : kTexts) all += t;
  std::string out = Utf16ToUtf8(all);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

PreDispatchResult PreDispatch(const WCHAR* commandLine) {
  PreDispatchResult r;
  CommandLine cl = ParseCommandLine(commandLine);
  int argc = static_cast<int>(cl.args.size());
  if (cl.mode == u'H') {
    PrintHelp();
    r.handled = true;
    return r;
  }
  if (cl.mode == 0 && argc <= 1) {
    r.bringToFront = true;
    return r;
  }
  if (cl.mode == 0 && starts_no_case(cl.args[1], u"-setup_integration")) {
    RunIntegrationRequest();
    r.handled = true;
    return r;
  }
  if (cl.mode == u'A' || cl.mode == u'C' || cl.mode == u'E' || cl.mode == u'T') {
    r.handled = true;
    HMODULE module = nullptr;
    NQVKrnlUI::IQV_MyQuzCoreUI* ui = load_core_ui(&module);
    // Nothing asked is nothing failed; a job that cannot run failed.
    if (!ui && argc > 1) r.exitCode = 2;
    // The display going away ends the job as a signal does: its window stops it and waits for
    // its clean-up first, then the program ends as broken off.
    ui::DisplayLostHandler displayLost([] {
      std::fflush(nullptr);
      std::exit(2);
    });
    if (ui && argc > 1) {
      WCHAR* const* args = cl.args.data() + 1;
      int n = argc - 1;
      if (cl.mode == u'C' || cl.mode == u'E') {
        JobOptions o = ParseJobOptions(n, args);
        if (!o.tooLong.empty()) {
          refuse_long_path(o.tooLong);
          r.exitCode = 2;
        } else if (refuse_without_display()) {
          r.exitCode = 2;
        } else {
          auto* items = reinterpret_cast<const NQVKrnlUI::PathItem*>(o.items.data());
          int count = static_cast<int>(o.items.size());
          int result;
          if (cl.mode == u'C')
            result = ui->Compress(nullptr, items, count, o.destination.c_str(), 0, 0, o.defaultFolder.c_str());
          else
            result = ui->Extract(nullptr, items, nullptr, count, o.destination.c_str(),
                                 static_cast<uint32_t>(o.askOverwrite), o.defaultFolder.c_str());
          r.exitCode = exit_code_of(result);
        }
      } else if (cl.mode == u'T') {
        r.exitCode = run_convert(ui, n, args);
      } else {
        r.exitCode = run_append(ui, n, args);
      }
    }
    if (ui) ui->Destroy();
    // The library stays loaded: the process ends next.
    return r;
  }
  // -m alone is a request too (a memory-only blank disk): it goes to the first instance.
  r.handOff = cl.mode == u'M' || (argc > 1 && cl.mode == 0 && GetOpenType(cl.args[1]) == 1);
  return r;
}

}  // namespace jextor
