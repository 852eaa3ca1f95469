// dorix.dll as the program uses it: loaded at run time from beside this test
// program, every function found by name. The machine has no camera, so the real
// Media Foundation start-up and enumeration must list none and refuse to open.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "libdorix/include/dorix.h"

namespace {

HMODULE loadBesideExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return nullptr;
  path.resize(n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"dorix.dll";
  return LoadLibraryW(path.c_str());
}

template <class F>
F* function(HMODULE dll, const char* name) {
  return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

std::string globalError(HMODULE dll) {
  auto* last_error = function<decltype(dorix_last_error)>(dll, "dorix_last_error");
  char text[256] = {};
  int32_t n = last_error(nullptr, text, sizeof text);
  EXPECT_EQ(n, static_cast<int32_t>(std::string(text).size()));
  return text;
}

TEST(DorixDll, LoadsAndFindsEveryFunctionByName) {
  HMODULE dll = loadBesideExecutable();
  ASSERT_NE(dll, nullptr) << "LoadLibraryW failed: error " << GetLastError();
  for (const char* name :
       {"dorix_version", "dorix_list", "dorix_open", "dorix_close", "dorix_get_info", "dorix_chip",
        "dorix_asic_read", "dorix_sensor_read", "dorix_set_integration", "dorix_read_eeprom",
        "dorix_read_calibration", "dorix_start", "dorix_read_frame", "dorix_stop", "dorix_last_error"}) {
    EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress(dll, "dorix_sim_control"), nullptr) << "the simulated camera stays out of the DLL";
}

TEST(DorixDll, WithoutCameraListsNoneAndRefusesToOpen) {
  HMODULE dll = loadBesideExecutable();
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(function<decltype(dorix_version)>(dll, "dorix_version")(), 256);

  auto* list = function<decltype(dorix_list)>(dll, "dorix_list");
  DorixInfo infos[4] = {};
  EXPECT_EQ(list(nullptr, 0), 0);
  EXPECT_EQ(list(infos, 4), 0);

  auto* open = function<decltype(dorix_open)>(dll, "dorix_open");
  for (uint32_t location : {0u, 0x9E058579u}) {
    DorixHandle handle = reinterpret_cast<DorixHandle>(1);
    EXPECT_EQ(open(location, &handle), DORIX_E_NOT_FOUND) << location;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(globalError(dll), "no CS20 camera (USB vendor 0x2222) attached");
  }

  // Calls without a handle fail at the boundary and leave the global text.
  EXPECT_EQ(function<decltype(dorix_get_info)>(dll, "dorix_get_info")(nullptr, infos), DORIX_E_ARGUMENT);
  EXPECT_EQ(open(0, nullptr), DORIX_E_ARGUMENT);
  EXPECT_EQ(globalError(dll), "null output pointer");
  function<decltype(dorix_close)>(dll, "dorix_close")(nullptr);
}

}  // namespace
