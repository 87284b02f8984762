// GetAdaptersInfo over the kernel's network class folder.
#include <win/error.h>
#include <win/iphlpapi.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace win {

namespace {

// Guards g_folder, which set_net_class_folder can change while other threads list adapters.
std::mutex g_adapter_lock;
std::string g_folder = "/sys/class/net";

// Returns the first line of a file, or an empty string when it cannot be read.
std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Adapter {
  DWORD index;
  std::string name;
  std::vector<BYTE> address;
};

std::vector<Adapter> list_adapters() {
  std::string folder;
  {
    std::lock_guard g(g_adapter_lock);
    // Only the folder name is read under the lock; the file reads below run without it.
    folder = g_folder;
  }
  std::vector<Adapter> found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = folder + "/" + name + "/";
    // Entries whose type file is not exactly 1 are skipped.
    if (read_line(base + "type") != "1") continue;
    std::string text = read_line(base + "address");
    std::vector<BYTE> address;
    bool nonZero = false;
    // Parses two hex digits at a time, three characters apart, so "00:1a:2b:3c:4d:5e" gives 6
    // bytes.
    for (size_t i = 0; i < text.size(); i += 3) {
      unsigned v = 0;
      if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) break;
      address.push_back(BYTE(v));
      nonZero |= v != 0;
    }
    // All-zero addresses, and addresses too long for the adapter record, are left out.
    if (!nonZero || address.size() > MAX_ADAPTER_ADDRESS_LENGTH) continue;
    std::string index = read_line(base + "ifindex");
    // An unreadable ifindex parses as 0.
    found.push_back({DWORD(std::strtoul(index.c_str(), nullptr, 10)), name, std::move(address)});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return found;
}

void copy_text(char* dst, size_t size, const std::string& text) {
  // Truncates to size - 1 characters and always adds a terminator; size must be at least 1.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<Adapter> adapters = list_adapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // The list is read again on each call, so the count can change between a size query and the fill
  // call, which then reports a larger size again.
  ULONG needed = ULONG(adapters.size() * sizeof(IP_ADAPTER_INFO));
  if (!info || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  for (size_t i = 0; i < adapters.size(); ++i) {
    IP_ADAPTER_INFO& a = info[i];
    // Entries are chained inside the caller's buffer in ascending index order.
    a.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
    a.ComboIndex = a.Index = adapters[i].index;
    copy_text(a.AdapterName, sizeof(a.AdapterName), adapters[i].name);
    // The description repeats the interface name; the address fields stay zero from the memset.
    copy_text(a.Description, sizeof(a.Description), adapters[i].name);
    a.AddressLength = UINT(adapters[i].address.size());
    std::memcpy(a.Address, adapters[i].address.data(), adapters[i].address.size());
    a.Type = MIB_IF_TYPE_ETHERNET;
    a.CurrentIpAddress = nullptr;
  }
  return ERROR_SUCCESS;
}

void detail::set_net_class_folder(const std::string& folder) {
  std::lock_guard g(g_adapter_lock);
  // An empty folder restores the default.
  g_folder = folder.empty() ? "/sys/class/net" : folder;
}

}  // namespace win
