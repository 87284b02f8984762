// The library's exports: the operations object and the magic-page object, and the decisions an
// operation takes before its job starts.
#include "krnlui.h"

#include <ui/ui.h>

#include <QApplication>

namespace jxkrnlui {
namespace {

// Returns the text after the last backslash, or the whole path when there is none; for example
// "C:\a\b.txt" gives "b.txt". Forward slashes are not treated as separators.
std::u16string_view name_part(std::u16string_view path) {
  size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The path with the extension of its file name replaced (or added).
std::u16string replace_extension(const std::u16string& path, std::u16string_view ext) {
  // A dot counts only when it lies after the last backslash, so "C:\dir.x\file" gets ".quz"
  // appended, while "C:\a\b.txt" becomes "C:\a\b.quz".
  size_t slash = path.find_last_of(u'\\');
  size_t dot = path.rfind(u'.');
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) return path.substr(0, dot) + std::u16string(ext);
  return path + std::u16string(ext);
}

// Copies the item's characters up to its first null character.
std::u16string item_text(const PathItem& item) { return std::u16string(item, std::char_traits<char16_t>::length(item)); }

// The default archive name of the items.
std::u16string default_name(const PathItem* items, int count) {
  // A null array or a count of zero or less yields an empty name.
  if (count <= 0 || !items) return u"";
  std::u16string first = item_text(items[0]);
  while (first.size() > 3 && first.back() == u'\\') first.pop_back();
  // A single folder gets ".quz" appended ("C:\docs" gives "C:\docs.quz"); a single file has its
  // extension replaced.
  if (count == 1) return IsFolder(first) ? first + u".quz" : replace_extension(first, u".quz");
  // Several items are named after their common parent folder and placed inside it, judged from the
  // first item only: "C:\docs\a.txt" gives "C:\docs\docs.quz".
  size_t slash = first.find_last_of(u'\\');
  if (slash == std::u16string::npos) return replace_extension(first, u".quz");
  std::u16string parent = first.substr(0, slash + 1);
  // A parent that is a drive root ("C:\a.txt" gives parent "C:\") has no folder name to use, so
  // the first item's own name with ".quz" is returned, here "C:\a.quz".
  if (parent.size() == 3 && parent[1] == u':') return replace_extension(first, u".quz");
  std::u16string folder = parent.substr(0, parent.size() - 1);
  return parent + std::u16string(name_part(folder)) + u".quz";
}

// Every operation runs on the GUI thread; a caller on another thread waits for it.
int on_gui(const std::function<int()>& fn) {
  // When no application can be ensured and none already exists, 1 is returned without running the
  // operation.
  if (!ui::EnsureApplication() && !qApp) return 1;
  int result = 1;
  // The lambda writes the result through a reference, so it must be read only after RunOnGuiThread
  // returns.
  ui::RunOnGuiThread([&] { result = fn(); });
  return result;
}

// Steps 1, 2, 4 and 5 of every operation around its set-up.
int run_operation(IQV_UICallBack* caller, CJob* job, const std::function<bool(CLiteQuzCoreUIDlg*)>& setup) {
  // The dialog and the job are linked both ways before set-up runs, so set-up can already adjust
  // the dialog.
  auto* dlg = new CLiteQuzCoreUIDlg;
  dlg->SetCaller(caller);
  dlg->SetJob(job);
  job->SetProgressDialog(dlg);
  int result = 1;
  // A failed set-up leaves the result at 1 and never runs the dialog.
  if (setup(dlg)) {
    dlg->Run();
    result = dlg->IsCancelled();
    // An operation that was not cancelled but had failing items reports kUIItemsFailed instead of
    // 0.
    if (result == 0 && dlg->ItemsFailed()) result = NQVKrnlUI::kUIItemsFailed;
  }
  // Both objects are released on every path, including a failed set-up; the job is released first.
  job->Release();
  dlg->Release();
  return result;
}

// Each method builds its job, fills it in the set-up lambda and hands it to run_operation on the
// GUI thread.
class CoreUI final : public NQVKrnlUI::IQV_QuzUI {
 public:
  int Extract(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count,
              const WCHAR* destination, uint32_t options, const WCHAR* defaultFolder) override {
    return on_gui([&] {
      // Extract builds the same job type as Test but passes false where Test passes true.
      auto* job = new CExtractCallback(false);
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg*) {
        // Null destination or default folder strings become empty strings; InitJob returning 0
        // aborts the operation with 1.
        return job->InitJob(archives, indices, count, destination ? destination : u"", options,
                            defaultFolder ? defaultFolder : u"") != 0;
      });
    });
  }

  int Compress(IQV_UICallBack* caller, const PathItem* items, int count, const WCHAR* archivePath, uint32_t options,
               int, const WCHAR* defaultFolder) override {
    return on_gui([&] {
      auto* job = new CCompressCallback;
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg* dlg) {
        job->items = items;
        job->count = count;
        std::u16string target = archivePath ? archivePath : u"";
        // For a disc the given path is used as is, the format is forced to ISO and no settings
        // sheet is shown.
        if (options & NQVKrnlUI::kUIDisc) {
          // The count's high half carries the disc's read speed, which the engine reads.
          job->format = NQVEngine::kFormatIso;
          job->archivePath = target;
          dlg->SetOptions(options | NQVKrnlUI::kUIAsk);
          return true;
        }
        if (!target.empty()) {
          job->archivePath = target;
          job->format = FormatOfPath(target);
          // With an explicit target, a signature record is built from the stored settings only for
          // quz formats, only when they validate with a nonzero mode, and always with an empty
          // comment.
          if (job->format == NQVEngine::kFormatQuz || job->format == NQVEngine::kFormatQuzSfx) {
            SignatureSettings s = LoadSignatureSettings();
            if (ValidateSignature(&s, false, nullptr) && s.mode != 0)
              job->record = BuildSignatureRecord(u"", s.mode, s.htmlFile, s.pageId, static_cast<uint32_t>(s.width),
                                                 static_cast<uint32_t>(s.height));
          }
          dlg->SetOptions(options | NQVKrnlUI::kUIAsk);
          return true;
        }
        std::u16string initial = DefaultArchiveName(items, count, options, defaultFolder ? defaultFolder : u"");
        CompressSheetResult r;
        // When TellNobody returns true, no sheet is shown and the operation ends with 1.
        if (TellNobody(u"no display to ask: " + Tr(u"CompressOption", u"Compress setting"))) return false;
        // A single item's path is passed to the sheet; several items pass an empty string. A sheet
        // that returns false aborts the operation.
        if (!RunCompressSheet(options, initial, count == 1 ? item_text(items[0]) : u"", &r)) return false;
        job->level = r.level;
        job->threads = r.threads;
        job->solid = r.solid;
        job->sfx = r.sfx;
        job->archivePath = r.archivePath;
        CopyPath(job->password, r.password);
        job->format = r.format;
        job->volume = r.volume;
        // A record is built only for quz formats and only when the sheet chose a signature mode or
        // entered a comment.
        if ((r.format == NQVEngine::kFormatQuz || r.format == NQVEngine::kFormatQuzSfx) &&
            (r.signature.mode != 0 || !r.comment.empty())) {
            job->record = BuildSignatureRecord(r.comment, r.signature.mode, r.signature.htmlFile, r.signature.pageId,
                                               static_cast<uint32_t>(r.signature.width),
                                               static_cast<uint32_t>(r.signature.height));
        }
        // Here the sheet's options are added instead of kUIAsk.
        dlg->SetOptions(options | r.options);
        return true;
      });
    });
  }

  int Convert(IQV_UICallBack* caller, const PathItem* sources, int count) override {
    return on_gui([&] {
      auto* job = new CConvertQuzArchiveCallback;
      // Set-up always succeeds, so the dialog always runs.
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg*) {
        job->sources = sources;
        job->count = count;
        return true;
      });
    });
  }

  int Update(IQV_UICallBack* caller, const uint32_t* keepIndices, int keepCount, const PathItem* addPaths,
             int addCount, const WCHAR* archivePath, int keepAll) override {
    return on_gui([&] {
      auto* job = new CCompressCallback;
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg*) {
        // Update and Rename share the compress job and differ only in this mode (0 here, 1 for
        // rename) and in the fields they fill.
        job->SetUpdateMode(0);
        job->indices = keepIndices;
        job->indexCount = keepCount;
        job->addPaths = addPaths;
        job->addCount = addCount;
        job->archivePath = archivePath ? archivePath : u"";
        job->keepAll = keepAll;
        return true;
      });
    });
  }

  int Test(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count) override {
    return on_gui([&] {
      auto* job = new CExtractCallback(true);
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg*) {
        return job->InitJob(archives, indices, count, u"", 0, u"") != 0;
      });
    });
  }

  int Rename(IQV_UICallBack* caller, const uint32_t* indices, int count, const PathItem* names, int nameCount,
             const WCHAR* archivePath) override {
    // The first name is the old prefix and the second the new one; extra names are ignored. Too
    // few names return E_INVALIDARG before any GUI work.
    if (nameCount < 2 || !names) return E_INVALIDARG;
    return on_gui([&] {
      auto* job = new CCompressCallback;
      return run_operation(caller, job, [&](CLiteQuzCoreUIDlg*) {
        job->SetUpdateMode(1);
        job->oldPrefix = item_text(names[0]);
        job->newPrefix = item_text(names[1]);
        job->indices = indices;
        job->indexCount = count;
        job->archivePath = archivePath ? archivePath : u"";
        return true;
      });
    });
  }

  // Frees the object made by GetIQV_QuzCoreUI; it must not be used afterwards.
  void Destroy() override { delete this; }
};

}  // namespace

// Only the file name's last extension is compared, ignoring case; a missing or unknown extension
// means quz. For example "x.ZIP" gives zip, while "x.tar.gz" and "D:\v.1\file" both give quz.
int FormatOfPath(const std::u16string& path) {
  std::u16string_view name = name_part(path);
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return NQVEngine::kFormatQuz;
  std::u16string_view ext = name.substr(dot + 1);
  struct Row {
    const WCHAR* ext;
    int format;
  } rows[] = {{u"quz", NQVEngine::kFormatQuz}, {u"exe", NQVEngine::kFormatQuzSfx}, {u"7z", NQVEngine::kFormat7z},
              {u"zip", NQVEngine::kFormatZip}, {u"iso", NQVEngine::kFormatIso}};
  for (const Row& r : rows)
    if (EqualsNoCase(ext, r.ext)) return r.format;
  return NQVEngine::kFormatQuz;
}

std::u16string DefaultArchiveName(const PathItem* items, int count, uint32_t options, const std::u16string& defaultFolder) {
  std::u16string name = default_name(items, count);
  // Without kUIPairs and without a default folder, the name built from the items is used
  // unchanged.
  if (!(options & NQVKrnlUI::kUIPairs) && defaultFolder.empty()) return name;
  std::u16string out = defaultFolder;
  std::u16string tail = out.size() >= 3 ? out.substr(out.size() - 3) : out;
  // A default folder whose last three characters are "quz" or "zip" (ignoring case) is taken as a
  // complete archive path and returned as is.
  if (EqualsNoCase(tail, u"quz") || EqualsNoCase(tail, u"zip")) return out;
  if (out.empty() || out.back() != u'\\') out += u'\\';
  // Otherwise the default name's file part goes into the folder, with "archive.quz" used when
  // there are no items.
  return out + std::u16string(name_part(name.empty() ? std::u16string(u"archive.quz") : name));
}

// Builds one item's own archive path next to archivePath: the archive's folder, the item's base
// name and the archive's extension. Archive "D:\out\all.zip" with item "C:\a\report.doc" gives
// "D:\out\report.zip".
std::u16string SeparateTarget(const std::u16string& archivePath, const std::u16string& item) {
  size_t slash = archivePath.find_last_of(u'\\');
  std::u16string folder = slash == std::u16string::npos ? u"" : archivePath.substr(0, slash + 1);
  std::u16string_view archiveName = name_part(archivePath);
  size_t dot = archiveName.rfind(u'.');
  std::u16string ext = dot == std::u16string_view::npos ? u"" : std::u16string(archiveName.substr(dot));
  std::u16string it = item;
  while (it.size() > 3 && it.back() == u'\\') it.pop_back();
  std::u16string base(name_part(it));
  // Folders keep their whole name, so a folder "C:\a\v1.2" gives "v1.2.zip"; only files lose their
  // extension.
  if (IsFolder(it)) return folder + base + ext;
  size_t idot = base.rfind(u'.');
  if (idot != std::u16string::npos) base.resize(idot);
  return folder + base + ext;
}

}  // namespace jxkrnlui

extern "C" __attribute__((visibility("default"))) NQVKrnlUI::IQV_QuzUI* GetIQV_QuzCoreUI() {
  // The nothrow form returns null on allocation failure; a non-null object is freed through
  // Destroy.
  return new (std::nothrow) jxkrnlui::CoreUI;
}

// The output is cleared first, so every failure leaves it null. Only the signature interface id
// yields an object, and any other or null id gives E_FAIL.
extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  if (!out) return win::E_FAIL;
  *out = nullptr;
  if (!classId || *classId != NQVKrnlUI::IID_ISignatue) return win::E_FAIL;
  NQVKrnlUI::ISignatue* s = jxkrnlui::NewSignatureObject();
  if (!s) return win::E_FAIL;
  *out = s;
  return win::S_OK;
}
