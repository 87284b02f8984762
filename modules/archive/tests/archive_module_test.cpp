// The archive module object: class table and interfaces, Open's answers, listing, extraction,
// test and whole-item reads of archives made by the outside tools (through `jx7z --module`),
// comments, and damaged, cut or locked archives.
#include "archive_fixture.h"

#include <quzformat.h>

#include <sys/stat.h>

#include <set>
#include <sstream>

namespace archive_module_test {
namespace {

using archive_test::MakeTree;
using archive_test::ReadTree;

// ---- class table, interfaces, Open ------------------------------------------------------------

TEST(ArchiveModule, ClassTableInterfacesAndOpenAnswers) {
  // Each of the five class IDs below is made through the module's entry function, checked for all
  // eleven interfaces, and then probed for the answers its methods give before a host is set and
  // before anything is open.
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  const GUID classes[] = {CLSID_QVArchiveQuz, CLSID_QVArchiveWim, CLSID_QVArchiveZip, CLSID_QVArchiveRar,
                          CLSID_QVArchive7z};
  for (const GUID& clsid : classes) {
    // Declared before the ComPtr, so it is destroyed after the object at the end of each pass.
    jxtest::FakeHost host;  // outlives the object, which holds it
    ComPtr<IUnknown> object;
    // The ComPtr releases this object when the loop pass ends, so each class starts from a fresh
    // object.
    ASSERT_EQ(entry(&clsid, object.put_void()), S_OK);
    // Every class is expected to answer all eleven interfaces with S_OK and a non-null pointer,
    // whatever archive kind it stands for.
    for (const IID* iid : {&IID_IQVModuleBase, &IID_IQVModuleReadFile, &IID_IQVModuleReadBuf, &IID_IQVModuleArchiveFast,
                           &IID_IQVModuleCallback, &IID_IQVModuleMemManagerCallback, &IID_IQVModuleNotify,
                           &IID_IQVModuleWriteBuffer, &IID_IQVModuleQuzWriteback, &IID_IQVModuleCompressFile, &IID_IQVModuleModifyQUZ}) {
      ComPtr<IUnknown> i;
      EXPECT_EQ(object->QueryInterface(*iid, i.put_void()), S_OK);
      EXPECT_TRUE(i);
    }
    // A null out pointer is refused with E_INVALIDARG rather than written through.
    EXPECT_EQ(object->QueryInterface(IID_IQVModuleBase, nullptr), E_INVALIDARG);

    ComPtr<IQVModuleBase> base;
    ComPtr<IQVModuleReadFile> files;
    ComPtr<IQVModuleReadBuf> buf;
    ComPtr<IQVModuleCallback> callback;
    // These four results go unchecked because the loop above has already required S_OK for each of
    // these interfaces.
    object->QueryInterface(IID_IQVModuleBase, base.put_void());
    object->QueryInterface(IID_IQVModuleReadFile, files.put_void());
    object->QueryInterface(IID_IQVModuleReadBuf, buf.put_void());
    object->QueryInterface(IID_IQVModuleCallback, callback.put_void());
    // The order matters: this Open comes before SetCallback. The two Open calls after SetCallback
    // expect E_INVALIDARG for an empty or null path instead of E_POINTER.
    EXPECT_EQ(base->Open(u"Z:\\tmp\\x.zip"), E_POINTER);  // no host yet
    // A null callback is refused; only the host given next is accepted.
    EXPECT_EQ(callback->SetCallback(nullptr), E_INVALIDARG);
    EXPECT_EQ(callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
    EXPECT_EQ(base->Open(u""), E_INVALIDARG);
    EXPECT_EQ(base->Open(nullptr), E_INVALIDARG);
    // Preset to 7 so a value left behind can be told apart; only the HRESULT is checked here.
    ULONG count = 7;
    EXPECT_EQ(files->GetItemCount(&count), E_FAIL);  // nothing open
    EXPECT_EQ(files->ExtractItems(nullptr, 0xFFFFFFFF), E_FAIL);
    char byte = 0;
    // Preset to 9 for the same reason; the read is expected to fail before it touches this count.
    ULONG read = 9;
    EXPECT_EQ(buf->ReadItemData(0, &byte, 0, 1, &read), S_FALSE);  // not mounted
    // With a host set and a valid path, a file that does not exist gives S_FALSE, not an error
    // code.
    EXPECT_EQ(base->Open(u"Z:\\no\\such\\archive.zip"), S_FALSE);
  }
  ComPtr<IUnknown> none;
  // A class ID outside the table must give E_NOTIMPL from the entry function.
  const GUID other = ModuleClassId(0x00FB);
  EXPECT_EQ(entry(&other, none.put_void()), E_NOTIMPL);
}

// ---- listing, extraction, test and cat per archive maker ---------------------------------------

struct Maker {
  // The label names the test instance and is printed by PrintTo.
  const char* label;
  const char* command;  // run in the source folder; $A is the archive
  const char* archive;  // the file to open
  const char* options;  // extra jx7z options (password)
  bool mountable;       // cat works (ZIP, WIM, RAR, Quz)
  bool modes;           // the maker records Unix modes
};

// Twelve makers. $J becomes the quoted jx7z path. The file opened can differ from the one written:
// 7z given v.7z with -v200k writes v.7z.001 onwards, and the Quz volume set is opened at
// qv.part1.quz.
const Maker kMakers[] = {
    {"zip_0", "zip -qr -0 $A .", "s.zip", "", true, true},
    {"zip_6", "zip -qr -6 $A .", "d.zip", "", true, true},
    {"p7z", "7z a -bd $A . >/dev/null", "a.7z", "", false, true},
    {"7z_volumes", "7z a -bd -v200k $A . >/dev/null", "v.7z.001", "", false, true},
    {"tar", "tar cf $A .", "a.tar", "", false, true},
    {"tgz_dot", "tar czf $A .", "a.tgz", "", false, true},
    {"wim", "wimlib-imagex capture . $A >/dev/null", "a.wim", "", true, false},
    {"quz_md15", "$J a -tquz $A * -md=15", "q15.quz", "", true, true},
    {"quz_md17", "$J a -tquz $A * -md=17", "q17.quz", "", true, true},
    {"quz_md21", "$J a -tquz $A * -md=21", "q21.quz", "", true, true},
    {"quz_password", "$J a -tquz $A * -pS3cret", "qp.quz", "-pS3cret", true, true},
    {"quz_volumes", "$J a -tquz $A * -v 150k -md=16", "qv.quz", "", true, true},
};

// Lets gtest print a row by its label instead of its raw bytes.
void PrintTo(const Maker& m, std::ostream* os) { *os << m.label; }

class MakerTable : public ::testing::TestWithParam<Maker> {};

// The source tree is archived by the maker, then listed, tested and extracted through jx7z in
// module mode. The listing and the extracted files must equal the tree, and mountable kinds must
// also give each item's bytes through cat.
TEST_P(MakerTable, ListExtractTestAndCatEqualTheSourceTree) {
  const Maker& m = GetParam();
  std::string dir = jxtest::MakeTempDir("arcmod");
  std::string src = dir + "/src";
  MakeTree(src);
  // At 300000 text-like bytes this file is far larger than the small files of MakeTree.
  jxtest::WriteFile(src + "/sub/big.txt", Bytes(300000, 3, true));
  chmod((src + "/a.txt").c_str(), 0755);
  std::map<std::string, std::string> tree;
  ReadTree(src, "", &tree);
  std::string archive = dir + "/" + m.archive;
  std::string make = m.command;
  // Only the volume maker writes under a name other than the one opened.
  std::string target = dir + "/" + (std::string(m.archive) == "v.7z.001" ? "v.7z" : m.archive);
  // Only the first $A is replaced; each command holds exactly one.
  make.replace(make.find("$A"), 2, Quote(target));
  if (make.find("$J") != std::string::npos) make.replace(make.find("$J"), 2, Quote(Jx7z()));
  ASSERT_EQ(Shell("cd " + Quote(src) + " && " + make), 0) << make;
  if (std::string(m.label) == "quz_volumes") archive = dir + "/qv.part1.quz";
  // A trailing space so the options can sit in front of the archive path even when they are empty.
  std::string opts = std::string(m.options) + " ";

  std::string listing;
  ASSERT_EQ(RunJx7z("--module l " + opts + Quote(archive), &listing), 0);
  std::set<std::string> listed, expected;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t at = 0;
    // Skips three space-separated fields (size, CRC, attributes), so the path is the rest of the
    // line and may contain spaces. Example: "6 1A2B3C4D 20 a txt.txt" gives "a txt.txt".
    for (int f = 0; f < 3; ++f) at = line.find(' ', at) + 1;
    listed.insert(line.substr(at));
  }
  // Set comparison ignores order, so only the names listed matter.
  for (const auto& [path, data] : tree) expected.insert(path);
  EXPECT_EQ(listed, expected);

  EXPECT_EQ(RunJx7z("--module t " + opts + Quote(archive)), 0);
  std::string out = dir + "/out";
  EXPECT_EQ(RunJx7z("--module x " + opts + Quote(archive) + " -o " + Quote(out)), 0);
  std::map<std::string, std::string> got;
  ReadTree(out, "", &got);
  // The whole map is compared, so a missing, extra or differing file fails here.
  EXPECT_EQ(got, tree);
  struct stat st;
  ASSERT_EQ(stat((out + "/a.txt").c_str(), &st), 0);
  // WIM rows skip this check because their maker records no Unix modes.
  if (m.modes) {
    EXPECT_EQ(st.st_mode & 0100, 0100u) << "execute bit kept";
  }

  // Non-mountable kinds (7z, tar, tgz) stop after extraction.
  if (!m.mountable) return;
  // Whole items as a mount reads them: small and big text, a name outside the basic plane.
  for (const std::string path : {"a.txt", "sub/big.txt", "sub/\xF0\x9F\x98\x80.txt"}) {
    // Each path must be one that MakeTree produced; ASSERT ends the test otherwise.
    ASSERT_EQ(tree.count(path), 1u) << path;
    const std::string& data = tree[path];
    std::string bytes;
    // cat is run without --module, unlike l, t and x above; RunJx7z discards standard error.
    EXPECT_EQ(RunJx7z("cat " + opts + Quote(archive) + " " + Quote(path), &bytes), 0) << path;
    EXPECT_TRUE(bytes == data) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, MakerTable, ::testing::ValuesIn(kMakers),
                         [](const auto& info) { return std::string(info.param.label); });

// Parameterised by a file name under JX_RAR_FIXTURES.
class RarFixture : public ::testing::TestWithParam<const char*> {};

// jx7z's listing picks the items, and for up to three plain files jx7z cat must give the same
// bytes as bsdtar extracting to standard output.
TEST_P(RarFixture, ListTestAndCatAsBsdtarReadsThem) {
  {
    const char* name = GetParam();
    std::string archive = std::string(JX_RAR_FIXTURES) + "/" + name;
    std::string listing;
    ASSERT_EQ(RunJx7z("--module l " + Quote(archive), &listing), 0);
    EXPECT_EQ(RunJx7z("--module t " + Quote(archive)), 0);
    std::istringstream lines(listing);
    int files = 0;
    // The loop ends after three compared files or at the end of the listing, whichever comes
    // first.
    for (std::string line; files < 3 && std::getline(lines, line);) {
      std::istringstream f(line);
      std::string size, crc, attrib;
      // A listing line is size, CRC, hexadecimal attributes, then one space and the path.
      f >> size >> crc >> attrib;
      std::string path;
      std::getline(f, path);
      // Removes the single space that getline leaves in front of the path.
      path.erase(0, 1);
      unsigned long a = std::stoul(attrib, nullptr, 16);
      // 0x10 marks a folder. When 0x8000 is set, the high 16 bits hold a Unix mode, and a file
      // type of 0xA000 is a symbolic link. Example: 0xA1FF8020 gives (a >> 16) & 0xF000 = 0xA000,
      // so the item is skipped.
      if ((a & 0x10) || ((a & 0x8000) && ((a >> 16) & 0xF000) == 0xA000)) continue;  // folders and links
      std::string mine, theirs;
      EXPECT_EQ(RunJx7z("cat " + Quote(archive) + " " + Quote(path), &mine), 0) << path;
      // Standard error is discarded, so a bsdtar failure shows up only as output that differs.
      theirs = archive_test::CommandOutput("bsdtar -xOf " + Quote(archive) + " " + Quote(path) + " 2>/dev/null");
      EXPECT_TRUE(mine == theirs) << path;
      ++files;
    }
    // Guards against a listing in which every line was skipped.
    EXPECT_GT(files, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RarFixture,
                         ::testing::Values("rar.rar", "rar5_multiple_files.rar", "rar5_compressed.rar",
                                           "rar5_stored.rar", "rar_compress_best.rar", "rar5_solid.rar"),
                         [](const auto& info) {
                           // Characters other than letters and digits become '_', because gtest
                           // names allow only those; "rar5_solid.rar" becomes "rar5_solid_rar".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- paths and attributes ---------------------------------------------------------------------

TEST(ArchiveModule, ItemPropertiesRootDotAndUnixModes) {
  std::string dir = jxtest::MakeTempDir("arcprop");
  mkdir((dir + "/src").c_str(), 0777);
  jxtest::WriteFile(dir + "/src/run.sh", "#!/bin/sh\n");
  chmod((dir + "/src/run.sh").c_str(), 0751);
  // The tar of "." is what puts the "./" root entry into the archive that the second block checks.
  ASSERT_EQ(Shell("cd " + Quote(dir + "/src") + " && zip -q ../a.zip run.sh && tar cf ../a.tar ."), 0);
  // gzip -n leaves out the stored name and replaces data.bin with data.bin.gz.
  ASSERT_EQ(Shell("printf 'payload' > " + Quote(dir + "/data.bin") + " && gzip -n " + Quote(dir + "/data.bin")), 0);

  {
    // The ZIP-kind object is used for the ZIP, the tar and the gzip file alike; Open is expected
    // to succeed on each.
    Module m(NQV7Z::kKindZip, false);
    ASSERT_EQ(m.Open(dir + "/a.zip"), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    // Property 9 must come back as VT_UI4. Its high 16 bits are the mode: regular file 0100000
    // plus the 0751 set by chmod.
    ASSERT_EQ(m.object->GetItemProperty(0, 9, &v), S_OK);
    ASSERT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal >> 16, 0100751u);  // the Unix mode of an archive made on Linux stays
    // A null PROPVARIANT pointer is refused.
    EXPECT_EQ(m.object->GetItemProperty(0, 3, nullptr), E_INVALIDARG);
  }
  {
    // `tar cf A .`: "./" is the root (an empty path), "./run.sh" is "run.sh".
    Module m(NQV7Z::kKindZip, false);
    ASSERT_EQ(m.Open(dir + "/a.tar"), S_OK);
    // Find reads property 3 as a '/' path, so these three checks test the path the object reports
    // for the root and for run.sh.
    EXPECT_GE(m.Find("run.sh"), 0);
    EXPECT_GE(m.Find(""), 0);
    EXPECT_EQ(m.Find("./run.sh"), -1);
    std::string listing;
    ASSERT_EQ(RunJx7z("--module l " + Quote(dir + "/a.tar"), &listing), 0);
    // The jx7z listing must hold no "./" anywhere, not only in the first entry.
    EXPECT_EQ(listing.find("./"), std::string::npos) << listing;
  }
  {
    // A gzip file without a stored name: its item is the file name without ".gz".
    Module m(NQV7Z::kKindZip, false);
    ASSERT_EQ(m.Open(dir + "/data.bin.gz"), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    ASSERT_EQ(m.object->GetItemProperty(0, 3, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    // rfind at 0 is a prefix test: the name must start with "data.bin", whatever may follow.
    EXPECT_EQ(std::u16string(v.bstrVal).rfind(u"data.bin", 0), 0u);
    PropVariantClear(&v);
  }
}

// ---- comments ----------------------------------------------------------------------------------

std::u16string CommentOf(Module& m) {
  // A first call with a null buffer asks for the size in bytes; 0xFFFF shows whether it was
  // written. The buffer then holds size / 2 UTF-16 units, and the second call runs only for a
  // nonzero size. ZIP sizes carry no terminating NUL, while Quz sizes include one.
  ULONG size = 0xFFFF;
  EXPECT_EQ(m.object->GetComment(nullptr, &size), S_OK);
  std::u16string text(size / 2, u'\0');
  if (size) {
    EXPECT_EQ(m.object->GetComment(text.data(), &size), S_OK);
  }
  return text;
}

TEST(ArchiveModule, CommentsTable) {
  std::string dir = jxtest::MakeTempDir("arccmt");
  jxtest::WriteFile(dir + "/f.txt", "file\n");
  struct Row {
    const char* label;
    std::string bytes;   // what zip -z stores
    bool extraByte;      // one byte appended after the end record
    std::u16string expected;
  } rows[] = {
      {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", false, u"Grüße 日本"},
      {"ANSI", "caf\xE9 na\xEFve", false, u"café naïve"},
      {"ASCII", "plain comment", false, u"plain comment"},
      {"byte after it", "plain comment", true, u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The file name is the row's index, so the UTF-8 row writes 0.zip, which the size checks below
    // reuse.
    std::string zip = dir + "/" + std::to_string(&r - rows) + ".zip";
    jxtest::WriteFile(dir + "/comment", r.bytes);
    // zip -z reads the comment from standard input, here the comment file just written.
    ASSERT_EQ(Shell("cd " + Quote(dir) + " && zip -q " + Quote(zip) + " f.txt && zip -q -z " + Quote(zip) + " < comment"), 0);
    if (r.extraByte) {
      // With one byte after the end record, the comment is expected to come back empty.
      ASSERT_EQ(Shell("printf x >> " + Quote(zip)), 0);
    }
    Module m(NQV7Z::kKindZip, false);
    ASSERT_EQ(m.Open(zip), S_OK);
    EXPECT_EQ(CommentOf(m), r.expected);
  }

  // Sizes: null size, a wrong size copies nothing.
  Module m(NQV7Z::kKindZip, false);
  // 0.zip holds the UTF-8 comment, 16 bytes as UTF-16.
  ASSERT_EQ(m.Open(dir + "/0.zip"), S_OK);
  // Null buffer and null size together give S_FALSE.
  EXPECT_EQ(m.object->GetComment(nullptr, nullptr), S_FALSE);
  char16_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // A size of 4 differs from the comment's 16 bytes, so the call gives S_FALSE and the first unit
  // must still be '#'.
  ULONG size = 4;
  EXPECT_EQ(m.object->GetComment(buffer, &size), S_FALSE);
  EXPECT_EQ(buffer[0], u'#');
  std::string out;
  // jx7z comment writes the raw UTF-16 bytes: 8 units of 2 bytes each, 16 in all, with no NUL.
  ASSERT_EQ(RunJx7z("comment " + Quote(dir + "/0.zip"), &out), 0);
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(u"Grüße 日本"), 2 * 8));

  // Quz: the extra block as the handler gives it.
  std::string quz = dir + "/c.quz";
  ASSERT_EQ(Shell(Quote(Jx7z()) + " a -tquz " + Quote(quz) + " " + Quote(dir + "/f.txt")), 0);
  // The old block is ignored. The replacement is "quz comment" with its NUL, since sizeof counts
  // the terminator: 12 units, 24 bytes.
  struct NewBlock : quz::ModifyCallback {
    HRESULT GetNewBlock(const std::vector<uint8_t>&, std::vector<uint8_t>* replacement) override {
      const char16_t text[] = u"quz comment";
      replacement->assign(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + sizeof text);
      return S_OK;
    }
  } newBlock;
  std::unique_ptr<quz::FdFile> file;
  ASSERT_EQ(quz::FdFile::Open(quz, true, &file), S_OK);
  ASSERT_EQ(quz::ModifyExtraBlock(file.get(), &newBlock), S_OK);
  // The FdFile is destroyed before any Module opens the modified archive.
  file.reset();
  // The comment must be the same whether or not the host answers the mount question.
  for (bool mount : {false, true}) {
    Module q(NQV7Z::kKindQuz, mount);
    ASSERT_EQ(q.Open(quz), S_OK);
    std::u16string c = CommentOf(q);
    EXPECT_EQ(c, std::u16string(u"quz comment", 12));  // with its NUL
  }
}

// RAR main comments from headers built by hand; a packed one counts as none.
TEST(ArchiveModule, RarCommentHeaders) {
  // Little-endian appenders; le32 writes the low half first.
  auto le16 = [](std::string& s, uint16_t v) { s += static_cast<char>(v & 0xFF); s += static_cast<char>(v >> 8); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xFFFF); le16(s, v >> 16); };
  // The length is given because the 7-byte marker contains a NUL byte.
  const std::string marker4("Rar!\x1A\x07\x00", 7);
  std::string main4;  // main header without a comment
  // A main header of 13 bytes: 2 + 1 + 2 + 2 + 2 + 4, with CRC 0 and type 0x73.
  le16(main4, 0); main4 += '\x73'; le16(main4, 0); le16(main4, 13); le16(main4, 0); le32(main4, 0);
  // The 35 in the header is its own length: 7 head bytes, 4 + 4 sizes, 1, 4 + 4, 1, the method
  // byte, a 2-byte name length, 4, and "CMT". The text follows the header, and both sizes equal
  // its length.
  auto cmt4 = [&](const std::string& text, char method) {
    std::string h;
    le16(h, 0); h += '\x7A'; le16(h, 0x8000); le16(h, 35);
    le32(h, static_cast<uint32_t>(text.size())); le32(h, static_cast<uint32_t>(text.size()));
    h += '\x03'; le32(h, 0); le32(h, 0); h += '\x1D'; h += method; le16(h, 3); le32(h, 0);
    h += "CMT";
    return h + text;
  };
  // The comment is embedded in the main header, with flag 0x0002 and type 0x75. The inner block is
  // 13 bytes plus the text and the outer one adds its own 13; for "two" that is 13 + 13 + 3 = 29.
  auto rar2 = [&](const std::string& text, char method) {
    std::string h;
    le16(h, 0); h += '\x73'; le16(h, 0x0002); le16(h, static_cast<uint16_t>(13 + 13 + text.size()));
    le16(h, 0); le32(h, 0);
    le16(h, 0); h += '\x75'; le16(h, 0); le16(h, static_cast<uint16_t>(13 + text.size()));
    le16(h, static_cast<uint16_t>(text.size())); h += '\x14'; h += method; le16(h, 0);
    return marker4 + h + text;
  };
  // Seven bits per byte, low bits first, with the high bit set while more follow. Example: 300 is
  // written as 0xAC 0x02.
  auto vint = [](std::string& s, uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      s += static_cast<char>(b | (v ? 0x80 : 0));
    } while (v);
  };
  // The rows pass a compression value of 0 or 3 << 7 = 384. With 384 the parser is expected to
  // report no comment, as for a packed one.
  auto rar5 = [&](const std::string& text, uint64_t compression) {
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    std::string mainBody;
    vint(mainBody, 1); vint(mainBody, 0); vint(mainBody, 0);
    std::string mainHead;
    le32(mainHead, 0); vint(mainHead, mainBody.size()); mainHead += mainBody;
    std::string body;
    vint(body, 3); vint(body, 2); vint(body, text.size());
    vint(body, 0); vint(body, text.size()); vint(body, 0); vint(body, compression); vint(body, 1); vint(body, 3);
    body += "CMT";
    std::string head;
    le32(head, 0); vint(head, body.size()); head += body;
    return out + mainHead + head + text;
  };
  struct Row {
    const char* label;
    std::string bytes;
    bool found;
    std::u16string text;
  } rows[] = {
      {"RAR 3 CMT", marker4 + main4 + cmt4("three", '\x30'), true, u"three"},
      {"RAR 3 packed", marker4 + main4 + cmt4("three", '\x33'), false, u""},
      {"RAR 2 main header", rar2("two", '\x30'), true, u"two"},
      {"RAR 2 packed", rar2("two", '\x35'), false, u""},
      {"RAR5 CMT", rar5("f\xC3\xBCnf", 0), true, u"fünf"},
      {"RAR5 packed", rar5("five", 3 << 7), false, u""},
      {"cut short", (marker4 + main4 + cmt4("three", '\x30')).substr(0, 30), false, u""},
      {"no comment", marker4 + main4, false, u""},
  };
  // The parser is checked on each buffer for whether it reports a comment and for the text it
  // leaves.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::u16string text;
    EXPECT_EQ(NQV7Z::ParseRarComment(reinterpret_cast<const BYTE*>(r.bytes.data()), r.bytes.size(), &text), r.found);
    EXPECT_EQ(text, r.text);
  }
  // Through Open: a RAR comment comes with its terminating NUL.
  std::string dir = jxtest::MakeTempDir("rarcmt");
  std::string fixture = jxtest::ReadFile(std::string(JX_RAR_FIXTURES) + "/rar.rar");
  ASSERT_FALSE(fixture.empty());
  BYTE* comment = nullptr;
  ULONG size = 0;
  // The file holds the "RAR 3 CMT" row's bytes, so the expected comment is "three".
  jxtest::WriteFile(dir + "/c.rar", rows[0].bytes);
  NQV7Z::ReadRarComment(jxtest::WinPath(dir + "/c.rar").c_str(), &comment, &size);
  ASSERT_NE(comment, nullptr);
  // 12 bytes: five UTF-16 units of "three" plus the terminating NUL.
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(comment), 6), std::u16string(u"three", 6));
  // The buffer from ReadRarComment is released with free.
  free(comment);
}

// ---- damage, cuts, missing volumes and passwords -------------------------------------------------

TEST(ArchiveModule, DamagedItemFailsTestExtractAndRead) {
  std::string dir = jxtest::MakeTempDir("arcbad");
  std::string src = dir + "/src";
  mkdir(src.c_str(), 0777);
  std::string text = Bytes(200000, 11, true);
  jxtest::WriteFile(src + "/text.txt", text);
  jxtest::WriteFile(src + "/other.txt", "untouched\n");
  ASSERT_EQ(Shell("cd " + Quote(src) + " && zip -q -6 ../d.zip text.txt other.txt"), 0);
  // Damage the deflated data of text.txt in its middle.
  std::string zip = jxtest::ReadFile(dir + "/d.zip");
  // Counting from the first "text.txt" (the local header's name), the test moves 8 bytes past it
  // and then an eighth of the archive's length further on. It flips 16 bytes there, which lands
  // inside text.txt's deflated data, since text.txt is stored first and makes up most of the file.
  size_t at = zip.find("text.txt") + 8 + zip.size() / 8;
  for (int i = 0; i < 16; ++i) zip[at + i] = static_cast<char>(zip[at + i] ^ 0x5A);
  jxtest::WriteFile(dir + "/bad.zip", zip);

  // Test must exit with 1 because the damaged data no longer decodes to text.txt's bytes.
  EXPECT_EQ(RunJx7z("--module t " + Quote(dir + "/bad.zip")), 1);
  std::string out = dir + "/out";
  EXPECT_EQ(RunJx7z("--module x " + Quote(dir + "/bad.zip") + " -o " + Quote(out)), 1);
  struct stat st;
  // Neither the final name nor the .jx7z-partial work file may remain after the failure.
  EXPECT_NE(stat((out + "/text.txt").c_str(), &st), 0) << "no file under the damaged item's name";
  EXPECT_NE(stat((out + "/text.txt.jx7z-partial").c_str(), &st), 0);
  EXPECT_EQ(jxtest::ReadFile(out + "/other.txt"), "untouched\n") << "a failed item stops no other";
  std::string bytes;
  EXPECT_EQ(RunJx7z("cat " + Quote(dir + "/bad.zip") + " text.txt", &bytes), 1);
  // cat fails and gives fewer bytes than the item, never the whole length.
  EXPECT_LT(bytes.size(), text.size());

}

TEST(ArchiveModule, CutIncompleteAndLockedArchivesFailCleanly) {
  std::string dir = jxtest::MakeTempDir("arccut");
  std::string src = dir + "/src";
  mkdir(src.c_str(), 0777);
  jxtest::WriteFile(src + "/text.txt", Bytes(200000, 11, true));
  ASSERT_EQ(Shell("cd " + Quote(src) + " && zip -q -6 ../d.zip text.txt"), 0);
  std::string zip = jxtest::ReadFile(dir + "/d.zip");
  std::string bytes;
  // A ZIP cut short, a volume set missing a part, a wrong or missing password.
  jxtest::WriteFile(dir + "/cut.zip", zip.substr(0, zip.size() / 2));
  EXPECT_NE(RunJx7z("--module t " + Quote(dir + "/cut.zip")), 0);
  std::string parts = dir + "/parts";
  // Every part is copied, then part03 is removed, so the set lacks a middle or later volume.
  ASSERT_EQ(Shell("mkdir " + Quote(parts) + " && cp " + std::string(JX_RAR_FIXTURES) + "/rar5_multiarchive.part0*.rar " +
                  Quote(parts) + " && rm " + Quote(parts + "/rar5_multiarchive.part03.rar")),
            0);
  std::string first = Quote(parts + "/rar5_multiarchive.part01.rar");
  EXPECT_NE(RunJx7z("--module t " + first), 0);
  EXPECT_NE(RunJx7z("cat " + first + " '#0'", &bytes), 0);
  // The cat with '#0' must fail with no output on standard output at all.
  EXPECT_EQ(bytes, "");
  // The password is given to the maker as -pRight.
  ASSERT_EQ(Shell(Quote(Jx7z()) + " a -tquz " + Quote(dir + "/p.quz") + " " + Quote(src + "/text.txt") + " -pRight"), 0);
  EXPECT_NE(RunJx7z("cat -pWrong " + Quote(dir + "/p.quz") + " text.txt", &bytes), 0);
  EXPECT_EQ(bytes, "");
  EXPECT_NE(RunJx7z("cat " + Quote(dir + "/p.quz") + " text.txt", &bytes), 0);
  EXPECT_EQ(bytes, "");
  EXPECT_NE(RunJx7z("--module t -pWrong " + Quote(dir + "/p.quz")), 0);
  // The right password must pass the test, which shows the failures above come from the password
  // alone.
  EXPECT_EQ(RunJx7z("--module t -pRight " + Quote(dir + "/p.quz")), 0);
}

}  // namespace
}  // namespace archive_module_test

namespace archive_module_test {
namespace {

// A host that skips one item and sums the progress of a test.
class CountingHost : public MountHost {
 public:
  CountingHost() : MountHost(false) {}
  // The call is still recorded through FakeHost; only the index in skip gets S_FALSE.
  HRESULT PrepareItem(ULONG index, LONG askMode) override {
    FakeHost::PrepareItem(index, askMode);
    return index == skip ? S_FALSE : S_OK;
  }
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override {
    // Writes without data are counted as progress deltas, which test mode sends.
    if (!data) progress += size;
    return FakeHost::WriteData(data, size, processed);
  }
  // No item has this index until the test sets skip.
  ULONG skip = 0xFFFFFFFF;
  ULONGLONG progress = 0;
};

TEST(ArchiveModule, ExtractAndTestThroughTheHost) {
  std::string dir = jxtest::MakeTempDir("archost");
  mkdir((dir + "/src").c_str(), 0777);
  std::string one = Bytes(200000, 5, true), two = Bytes(1000, 6, false);
  jxtest::WriteFile(dir + "/src/one.txt", one);
  jxtest::WriteFile(dir + "/src/two.bin", two);
  // BZip2 items: the handler's extraction (a ZIP of deflated items goes through Brisquel.dll).
  ASSERT_EQ(Shell("cd " + Quote(dir + "/src") + " && zip -q -Z bzip2 ../a.zip one.txt two.bin"), 0);
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  for (bool test : {false, true}) {
    SCOPED_TRACE(test ? "test" : "extract");
    CountingHost host;
    // Made directly, as Module does, but it is released by hand at the end of each pass, while the
    // host is still alive.
    auto* object = new NQV7Z::CQV7Z(NQV7Z::kKindZip);
    object->AddRef();
    object->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    ASSERT_EQ(object->Open(jxtest::WinPath(dir + "/a.zip").c_str()), S_OK);
    // Set after Open and before the extraction or test starts.
    host.skip = 1;  // two.bin
    HRESULT hr = test ? object->TestItems(nullptr, 0xFFFFFFFF) : object->ExtractItems(nullptr, 0xFFFFFFFF);
    EXPECT_EQ(hr, S_OK);
    // The second argument is the ask mode: 1 when testing, 0 when extracting.
    EXPECT_TRUE(host.Called("PrepareItem(0," + std::string(test ? "1" : "0") + ")"));
    EXPECT_TRUE(host.Called("PrepareItem(1,"));
    EXPECT_TRUE(host.Called("SetError(0x00000000)")) << "an item's result";
    if (test) {
      EXPECT_TRUE(host.extracted.empty());
      // The sum includes two.bin's 1000 bytes even though PrepareItem answered S_FALSE for it:
      // 200000 + 1000 = 201000.
      EXPECT_EQ(host.progress, one.size() + two.size()) << "deltas sum to the bytes tested";
    } else {
      EXPECT_TRUE(host.extracted[0] == one);
      EXPECT_EQ(host.extracted.count(1), 0u) << "a skipped item gets no data";
    }
    object->Release();
  }
}

}  // namespace
}  // namespace archive_module_test

namespace archive_module_test {
namespace {

// Links: one inside the extraction folder is made, one pointing out of it is refused.
TEST(ArchiveModule, ExtractedLinksStayInside) {
  std::string dir = jxtest::MakeTempDir("arclink");
  std::string src = dir + "/src";
  mkdir(src.c_str(), 0777);
  jxtest::WriteFile(src + "/a.txt", "target\n");
  // A relative target that resolves inside the folder.
  ASSERT_EQ(symlink("a.txt", (src + "/in").c_str()), 0);
  // Resolved from out-<name>/out, two levels up leads outside the extraction folder.
  ASSERT_EQ(symlink("../../outside", (src + "/out").c_str()), 0);
  // zip -y stores the links as links rather than the files they point to; tar stores links as
  // links by default.
  ASSERT_EQ(Shell("cd " + Quote(src) + " && zip -q -y ../l.zip a.txt in out && tar cf ../l.tar a.txt in out"), 0);
  for (const char* name : {"l.zip", "l.tar"}) {
    SCOPED_TRACE(name);
    std::string out = dir + "/out-" + name;
    // Exit code 1 for the refused link, yet the other two items must still be extracted.
    EXPECT_EQ(RunJx7z("--module x " + Quote(dir + "/" + name) + " -o " + Quote(out)), 1) << "the outside link refused";
    char target[64] = {};
    // readlink writes no terminator, so the zeroed buffer and the length minus one keep the target
    // NUL-terminated.
    ASSERT_GT(readlink((out + "/in").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "a.txt");
    struct stat st;
    // lstat checks the link itself, so a refused link leaves no entry under that name.
    EXPECT_NE(lstat((out + "/out").c_str(), &st), 0);
    EXPECT_EQ(jxtest::ReadFile(out + "/a.txt"), "target\n");
  }
}

}  // namespace
}  // namespace archive_module_test
