// Scenes of simulated cameras: the default scene and scenes read from a JSON
// scenario file (named by DORIX_SIM_SCENARIO in the Linux build).
//
// A scenario is an object; every key is optional, unknown keys are refused.
// Numbers may be JSON numbers or texts such as "0x8007048f".
//   startup_hresult          MFStartup's result
//   enumeration_failure      {"step": "MFCreateAttributes" | "IMFAttributes::SetGUID" |
//                             "MFEnumDeviceSources", "hresult": n, "null_store": bool}
//   devices                  list of devices in enumeration order (default: the default scene's)
// A device starts as the default camera and takes these keys:
//   symbolic_link, friendly_name, activate_hresult, activate_null, ks_control_hresult,
//   ks_control_null, topology_hresult, topology_null, num_nodes_hresult,
//   extension_unit (bool; false: no node answers), node_type_failures [node ids],
//   chip_id (both chip id registers), chip_id_map0, chip_id_map1, i2c_map (0 or 1),
//   control_initial, busy_polls, done_status, nack_slaves [addresses],
//   read_failures [{"register", "hresult", "times"}], disconnect_at_request,
//   throw_at_request, present_for_enumerations, integration (sensor register 0x0202),
//   calibration_files {"320": path, "640": path} (whole blocks, placed at 0x0400 / 0x0c00),
//   eeprom_writes [{"address", "hex"}], flaky_eeprom [{"address", "failures"}],
//   unreadable_eeprom [addresses],
//   scene {"table_mm", "tilt_x_deg", "tilt_y_deg", "box": {"length", "width", "height",
//          "a", "b", "yaw_deg"} | null, "temporal_noise": bool, "reflectance"} (a bare
//          table without "box"; temporal_noise, default true: samples vary slightly
//          from frame to frame as a real sensor's do; false: a still scene repeats
//          exactly; reflectance, above 0 up to 1, default 0.6: a matte carton — the
//          return grows with it and with the integration time),
//   replay_folder (a folder of frame_*.yuyv raw frames streamed in a loop)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libdorix/src/sim/sim_platform.h"

namespace libdorix::sim {

// The camera every scene starts from: a CS20 with a Windows-style link, the
// extension unit among other nodes, chip 0x15 on register map 0 and the
// built-in calibration blocks.
SimCameraConfig DefaultCameraConfig();

// A webcam of another vendor, which listing must leave out.
SimCameraConfig OtherVendorWebcamConfig();

// The webcam, then one camera.
SimScene DefaultScene();

// Throws std::runtime_error with the reason when the text is no valid scenario.
SimScene ParseScenario(std::string_view json);

// The scene the Linux library runs on: the file named by DORIX_SIM_SCENARIO,
// or the default scene; a scenario that cannot be read gives a scene whose
// media start-up fails.
SimScene SceneFromEnvironment();
std::unique_ptr<platform::Platform> PlatformFromEnvironment();

}  // namespace libdorix::sim
