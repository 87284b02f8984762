// The library entry: a class factory over the class table. It keeps no state of its own beyond
// the table, which is filled by static registration before the first call.
#include "jxmodule.h"

#include <win/module.h>

#include <array>
#include <mutex>

namespace NQVModule {

namespace {

// The 19 identifiers the library serves, by their last two bytes.
constexpr std::array<uint16_t, 19> kServedClasses = {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006,
                                                     0x0007, 0x00FC, 0x00FD, 0x00FE, 0x00FF, 0x0F00, 0x0F01,
                                                     0x0F02, 0x1000, 0x1001, 0x1002, 0x1003};

struct ClassSlot {
  uint16_t last;
  ClassCreateFn create;
};

std::array<ClassSlot, kServedClasses.size()>& class_table() {
  static std::array<ClassSlot, kServedClasses.size()> table = [] {
    std::array<ClassSlot, kServedClasses.size()> t{};
    for (size_t i = 0; i < kServedClasses.size(); ++i) t[i] = {kServedClasses[i], nullptr};
    return t;
  }();
  return table;
}

const ClassSlot* find_class(const GUID& classId) {
  for (const auto& slot : class_table())
    if (classId == ModuleClassId(slot.last)) return &slot;
  return nullptr;
}

}  // namespace

bool RegisterModuleClass(uint16_t lastTwoBytes, ClassCreateFn create) {
  for (auto& slot : class_table()) {
    if (slot.last == lastTwoBytes) {
      slot.create = create;
      return true;
    }
  }
  return false;
}

HRESULT CreateServiceObject(REFCLSID classId, void** out) {
  HMODULE self = GetModuleHandleW(u"JXModule.dll");
  auto entry = self ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(self, "QueryInterface")) : nullptr;
  if (!entry) return HResultFromLastError();
  return entry(&classId, out);
}

}  // namespace NQVModule

// The only export.
extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  using namespace NQVModule;
  if (!out) return E_INVALIDARG;
  if (!classId) return E_NOTIMPL;
  const ClassSlot* slot = find_class(*classId);
  if (!slot || !slot->create) return E_NOTIMPL;
  return jx::Guarded([&] { return slot->create(*classId, out); });
}
