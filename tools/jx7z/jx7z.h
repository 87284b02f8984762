// jx7z's commands.
#pragma once

#include <sevenzip/kit.h>

#include <string>
#include <utility>
#include <vector>

namespace jx7z {

using win::HRESULT;

enum : int { kExitOk = 0, kExitDataError = 1, kExitFatal = 2 };

struct Options {
  std::u16string password;
  bool hasPassword = false;
};

struct UpdateOptions {
  std::string type;
  std::vector<std::pair<std::string, std::string>> methods;  // -mNAME=VALUE
  uint64_t volumeSize = 0;
  std::u16string password;
  bool hasPassword = false;
};

std::u16string SystemPath(const std::string& native);
std::string ErrorText(HRESULT hr);
int Fatal(const std::string& why);

int List(const sevenzip::kit::Codecs& codecs, const std::string& archive, const Options& o);
int Extract(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::string& outDir, bool test,
            const Options& o);
int Create(const sevenzip::kit::Codecs& codecs, const std::string& archive, const std::vector<std::string>& sources,
           const UpdateOptions& o);

}  // namespace jx7z
