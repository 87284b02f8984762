// The self-extractor's texts in English and Chinese, and their number and time formats.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sfxhost.h"

namespace sfx {

namespace {

// The strings fill the fields of Texts in declaration order, so kEnglish and kChinese must list
// the same fields in the same order for GetTexts to switch between them.
const Texts kEnglish = {
    "Quz self-extracting archive",
    "Destination folder(will be created if does not exist)",
    "installation progress",
    "Browser",
    "Install",
    "Cancel",
    "Close",
    "          Press",
    " Install ",
    // A full stop of the Latin script: the ideographic one is a box in fonts without CJK glyphs.
    "button to start extraction.\n",
    "          Use",
    " Browse ",
    "button to select the destination folder from the \n          folders tree. It can be also entered manually.\n",
    "\n          If the destination folder does not exist, it will be created\n          automatically before extraction.\n",
    "Extracting:",
    "*Extract error: %s :",
    "CRC error(password error?)",
    "Data error",
    "Missing volume",
    "path Error",
    "Get Interface Error!",
    "Open archive Error!",
    "Input password",
    "please input password:",
    "OK",
    "Cancel",
    "confirm replace files",
    "The following file already exists",
    "Would you like to replace the existing file ?",
    "Yes",
    "Yes To All",
    "No",
    "No To All",
    "Modify Time: ",
    "File Size: ",
    " bytes",
    "Invalid DateTime",
    "Please Select Folder:",
};

const Texts kChinese = {
    "Quz 自解压文件",
    "目标文件夹(如果不存在将被创建)",
    "安装进度",
    "浏览",
    "安装",
    "取消",
    "关闭",
    "          单击",
    " 安装 ",
    "按钮开始解压。\n",
    "          使用",
    " 浏览 ",
    "按钮从目录树中选择文件夹,也可以手动输入。\n",
    "\n          如果指定的目录文件夹不存在,在解压前将被自动创建。\n",
    "正在解压:",
    "*解压错误: %s : ",
    "CRC错误(密码错误?)",
    "数据错误",
    "缺少分卷",
    "路径错误!",
    "Get Interface Error!",
    "打开压缩包失败!",
    "输入密码",
    "请输入密码:",
    "确定",
    "取消",
    "确认文件替换",
    "下列文件已经存在",
    "你是否要替换已经存在的文件?",
    "是",
    "全选(是)",
    "否",
    "全选(否)",
    "修改时间:",
    "文件大小",
    " 字节",
    "Invalid DateTime",
    "请选择目录:",
};

}  // namespace

const Texts& GetTexts(bool chinese) { return chinese ? kChinese : kEnglish; }

// JEXTOR_ACP, when set, decides alone: only "936" gives Chinese. Otherwise the first of LC_ALL,
// LC_MESSAGES and LANG that is set and non-empty decides by its "zh_CN" prefix. For example,
// LC_ALL empty with LANG=zh_CN.UTF-8 gives Chinese, but LC_ALL=C with the same LANG gives English,
// and none set gives English.
bool ChineseWanted() {
  if (const char* acp = getenv("JEXTOR_ACP")) return strcmp(acp, "936") == 0;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) return strncmp(v, "zh_CN", 5) == 0;
  }
  return false;
}

// A comma goes before each digit that has a multiple of three digits from it to the end. For
// 1234567 the string has 7 digits, so commas go before i=1 and i=4, giving "1,234,567" followed by
// the bytes text; 0 gives "0".
std::string SizeText(uint64_t size, const Texts& t) {
  std::string digits = std::to_string(size);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + t.bytes;
}

// Converts with the local time zone. If conversion fails, or the result does not fit the buffer,
// the invalidDateTime text is returned instead of a date.
std::string TimeText(int64_t unixSeconds, const Texts& t) {
  time_t s = static_cast<time_t>(unixSeconds);
  struct tm tm;
  char buf[64];
  if (!localtime_r(&s, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d   %H:%M:%S", &tm) == 0) return t.invalidDateTime;
  return buf;
}

}  // namespace sfx
