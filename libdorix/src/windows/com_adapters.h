// The seam's classes over raw COM pointers, as the Windows backend builds them.
// Each wrapper takes a reference of its own (AddRef) and releases it when it is
// destroyed; the caller keeps the reference it had. Tests put COM objects of
// their own under these adapters.
#pragma once

#include <windows.h>
// clang-format off
#include <objbase.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mfreadwrite.h>
#include <ks.h>
#include <ksproxy.h>
// clang-format on

#include <memory>

#include "libdorix/src/platform.h"

namespace libdorix::platform {

// IKsTopologyInfo lives in vidcap.h, which this tool chain lacks; declared
// here from its documented vtable order. COM objects are destroyed through
// Release, never through a destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IKsTopologyInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD index, GUID* category) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, KSTOPOLOGY_CONNECTION* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR* name, DWORD size, DWORD* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD node, REFIID iid, void** object) = 0;
};
#pragma GCC diagnostic pop

inline constexpr GUID kIidKsTopologyInfo = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kIidKsControl = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Null in, null out.
std::unique_ptr<KsControl> WrapKsControl(IKsControl* control);
std::unique_ptr<KsTopology> WrapKsTopology(IKsTopologyInfo* topology);
std::unique_ptr<MediaSource> WrapMediaSource(IMFMediaSource* source);
std::unique_ptr<SourceReader> WrapSourceReader(IMFSourceReader* reader);
std::unique_ptr<Sample> WrapSample(IMFSample* sample);

}  // namespace libdorix::platform
