/* dorix: the depth camera library's C interface.
 *
 * Every function returns a signed 32-bit result except dorix_close: 0 or more
 * is success (0, a count or a byte length), a negative value is one of the
 * DORIX_E_* kinds. The text of the most recent failure is kept per handle (for
 * calls on a handle) or process-wide (dorix_list, dorix_open) and read with
 * dorix_last_error. Every function may be called from any thread.
 */
#ifndef DORIX_H
#define DORIX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(DORIX_BUILDING)
#define DORIX_API __declspec(dllexport)
#else
#define DORIX_API __declspec(dllimport)
#endif
#else
#define DORIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DORIX_VERSION 256 /* 0.1.0: major * 65536 + minor * 256 + patch */

#define DORIX_E_NOT_FOUND (-1)
#define DORIX_E_IO (-2)
#define DORIX_E_PERMISSION (-3)
#define DORIX_E_FORMAT (-4)
#define DORIX_E_TIMEOUT (-5)
#define DORIX_E_STATE (-6)
#define DORIX_E_ARGUMENT (-7)
#define DORIX_E_DISCONNECTED (-8)

/* dorix_read_frame: wait without a time limit. */
#define DORIX_NO_TIMEOUT 0xFFFFFFFFu

#pragma pack(push, 1)
/* One camera, 264 bytes, little-endian, no padding. Text fields hold at most
 * size - 1 bytes of UTF-8 (cut by bytes) followed by one NUL. */
typedef struct DorixInfo {
  uint32_t LocationID; /* identifies the USB connection; never 0 */
  uint16_t VendorID;   /* always 0x2222 */
  uint16_t ProductID;  /* 0 when the device path names none */
  char Serial[64];     /* always empty */
  char Product[128];   /* friendly name */
  char UniqueID[64];   /* device path as the system gives it (first 63 bytes) */
} DorixInfo;

/* One delivered frame, 40 bytes, little-endian, no padding. */
typedef struct DorixFrameInfo {
  uint64_t Sequence;     /* place among all frames since dorix_start, from 0 */
  int64_t TimestampNs;   /* sample time */
  uint32_t Width;
  uint32_t Height;
  uint32_t Bytes;        /* Width * 2 * Height */
  uint32_t StaleSamples; /* 16-bit words equal to a recent frame's tail */
  uint64_t Dropped;      /* frames lost to a full queue since dorix_start */
} DorixFrameInfo;
#pragma pack(pop)

/* An open camera, owned by the caller from dorix_open to dorix_close. */
typedef struct DorixCamera* DorixHandle;

DORIX_API int32_t dorix_version(void);
DORIX_API int32_t dorix_list(DorixInfo* infos, int32_t capacity);
DORIX_API int32_t dorix_open(uint32_t location, DorixHandle* handle);
DORIX_API void dorix_close(DorixHandle handle);
DORIX_API int32_t dorix_get_info(DorixHandle handle, DorixInfo* info);
DORIX_API int32_t dorix_chip(DorixHandle handle, uint8_t* chip_id, uint8_t* map_index);
DORIX_API int32_t dorix_asic_read(DorixHandle handle, uint16_t reg, uint8_t* value);
DORIX_API int32_t dorix_sensor_read(DorixHandle handle, uint16_t reg, uint16_t* value);
DORIX_API int32_t dorix_set_integration(DorixHandle handle, uint16_t value);
DORIX_API int32_t dorix_read_eeprom(DorixHandle handle, uint32_t address, uint8_t* buffer,
                                    uint32_t length, uint32_t chunk_size);
DORIX_API int32_t dorix_read_calibration(DorixHandle handle, uint32_t depth_width,
                                         uint8_t* buffer, uint32_t capacity);
DORIX_API int32_t dorix_start(DorixHandle handle, uint32_t width, uint32_t height, uint32_t skip);
DORIX_API int32_t dorix_read_frame(DorixHandle handle, uint8_t* buffer, uint32_t capacity,
                                   uint32_t timeout_ms, DorixFrameInfo* info);
DORIX_API int32_t dorix_stop(DorixHandle handle);
DORIX_API int32_t dorix_last_error(DorixHandle handle, char* buffer, uint32_t capacity);

#ifdef __cplusplus
}

static_assert(sizeof(DorixInfo) == 264, "DorixInfo is 264 bytes");
static_assert(sizeof(DorixFrameInfo) == 40, "DorixFrameInfo is 40 bytes");
#endif

#endif /* DORIX_H */
