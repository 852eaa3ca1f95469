// A running agent for the console's browser tests: a temporary HOME, the fake
// cloud, a pseudo-terminal scale named through ZENUPRINT_SERIAL_PORTS, a fake
// lpstat and zenuprint itself on a free console port. It prints one JSON line
// with the addresses, then answers one JSON line per command read from
// standard input, and stops the agent when standard input ends.
//
//   console_env [--configured] [--settings JSON] [--company NAME] [--camera-scene SCENE]
//
// --configured writes a configuration that points at the fake cloud with a
// valid key and the local WebSocket server on; without it the agent starts as
// on a first run (no configuration file). --settings adds the keys of a JSON
// object to that configuration. --camera-scene gives the agent the
// camera library's simulated camera (known unit 0's calibration) streaming
// SCENE, the scenario's scene object, e.g. {"table_mm": 800, "box": {...}},
// and steerable while it runs through the command file DORIX_SIM_CONTROL names.
//
// Commands (one JSON object per line):
//   {"cmd":"scale","data":"ST,NT,+0.100 kg\r\n"}   bytes from the scale
//   {"cmd":"ws-client","name":"Packing desk"}       a local WebSocket client that names itself
//   {"cmd":"log","prefix":"p","from":1,"count":100} log lines "Device named: p-0001"... in order
//   {"cmd":"ws-send","text":"{...}"}                one message from a local WebSocket client
//   {"cmd":"company","name":"Acme"}                 the company the cloud names from now on
//                                                   (at init and when the console tests the key)
//   {"cmd":"printers","lpstat":"A\nB\n..."}         what lpstat prints from now on
//   {"cmd":"stderr"}                                the agent's standard error so far
//   {"cmd":"camera","op":{"op":"set_box",...}}      a command to the simulated camera
//                                                   (--camera-scene), answered with its reply
// Answer: {"ok":true} (with "text" for stderr) or {"error":"...","ok":false}.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_value.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/known_units.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_tools.h"
#include "testing/free_port.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/serial_pty/pty_pair.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kAPIKey = "zp_console_test_key";
constexpr const char* kPrinters = "Label\nOffice\nsystem default destination: Office\n";

int freePort() { return zenu::testing::FreePort(); }

void say(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

std::string failure(std::string_view text) {
  json::Writer w;
  w.BeginObject().Field("error", text).Field("ok", false).EndObject();
  return w.str();
}

const std::string kOK = R"({"ok":true})";

// The simulated camera's scenario, written into dir: its path, or what failed.
Result<stdfs::path> writeScenario(const stdfs::path& dir, const std::string& scene) {
  namespace cam = testing::camera;
  std::string files;
  for (int w : {320, 640}) {
    const auto p = dir / fmt::format("block_{}.bin", w);
    const auto b = cam::BuildEEPROMBlock(cam::KnownUnitPayload(0, w));
    if (Error e = fs::WriteFile(p, std::string(b.begin(), b.end()), 0600)) return Fail(e);
    files += fmt::format(R"({}"{}": {})", files.empty() ? "" : ", ", w, json::QuoteString(p.string()));
  }
  const auto scenario = dir / "scenario.json";
  const std::string doc = fmt::format(R"({{"devices": [{{"calibration_files": {{{}}}, "scene": {}}}]}})", files, scene);
  if (Error e = fs::WriteFile(scenario, doc, 0600)) return Fail(e);
  return scenario;
}

struct Env {
  testing::TempDir home;
  testing::TempDir sim;
  testing::FakeCloud cloud;
  testing::PtyPair scale;
  std::unique_ptr<testing::FakeTools> tools;
  std::unique_ptr<testing::ChildProcess> agent;
  int consolePort = 0;
  int wsPort = 0;
  std::mutex companyMu;
  std::string company = "Fake Print Co";
  std::vector<std::unique_ptr<testing::WsClient>> clients;
  stdfs::path cameraControl;  // the simulated camera's command file, with --camera-scene

  // Sends an envelope ping and waits for its answer: the server handles a
  // connection's messages in order, so everything sent before it has been
  // handled, and a close that follows drops nothing still queued.
  static Error handled(testing::WsClient& c) {
    if (Error e = c.Send(R"({"type":"ping"})")) return e;
    auto pong = c.ReadUntil([](const std::string& m) { return m.find(R"("type":"pong")") != std::string::npos; },
                            std::chrono::seconds(30));
    if (!pong) return pong.error();
    return {};
  }

  Result<std::unique_ptr<testing::WsClient>> dial() {
    if (wsPort == 0) return Fail(Error::New("the local WebSocket server is off (start with --configured)"));
    return testing::WsClient::Dial(static_cast<uint16_t>(wsPort));
  }

  // A set-name message, handled by the server before this returns.
  static Error name(testing::WsClient& c, const std::string& n) {
    json::Writer w;
    w.BeginObject().Field("msg", n).Field("type", "set-name").EndObject();
    if (Error e = c.Send(w.str())) return e;
    return handled(c);
  }

  void setCompany(const std::string& name) {
    cloud.SetCompanyName(name);
    std::lock_guard lk(companyMu);
    company = name;
  }

  // The console's connection test asks the cloud to validate the key.
  void serveValidate() {
    cloud.Handle("POST", "/client/validate", [this](const testing::RecordedRequest& r) {
      if (r.Header("Authorization").value_or("") != kAPIKey) return testing::Reply::JSON(401, R"({"error":"invalid key"})");
      json::Writer w;
      std::lock_guard lk(companyMu);
      w.BeginObject().Field("company_name", company).Field("valid", true).EndObject();
      return testing::Reply::JSON(200, w.str());
    });
  }

  // One command to the camera library in the agent: written whole (a rename
  // of a finished file), then its reply awaited.
  std::string camera(const json::Value& op) {
    if (cameraControl.empty()) return failure("camera: no simulated camera (start with --camera-scene)");
    if (!op.is_object()) return failure("camera: want an \"op\" object");
    auto text = json::Marshal(op);
    if (!text) return failure("camera: " + text.error().String());
    stdfs::path reply = cameraControl, tmp = cameraControl;
    reply += ".reply";
    tmp += ".tmp";
    std::error_code ec;
    stdfs::remove(reply, ec);
    if (Error e = fs::AtomicWriteVia(cameraControl, tmp, *text)) return failure("camera: " + e.String());
    if (!testing::Eventually([&] { return stdfs::exists(reply); }, 20s)) {
      stdfs::remove(cameraControl, ec);  // not taken: no later start of the library acts on it
      return failure("camera: no reply within 20 s (the camera library answers once the agent has used the camera)");
    }
    auto answer = fs::ReadFile(reply);
    stdfs::remove(reply, ec);
    if (!answer) return failure("camera: " + answer.error().String());
    auto parsed = json::Parse(*answer);
    if (parsed && parsed->is_object() && parsed->contains("ok") && parsed->at("ok") == true) return kOK;
    if (parsed && parsed->is_object() && parsed->contains("error") && parsed->at("error").is_string()) {
      return failure(parsed->at("error").get<std::string>());
    }
    return failure("camera: unexpected reply " + *answer);
  }

  std::string run(const json::Value& cmd) {
    const std::string what = cmd.value("cmd", "");
    if (what == "scale") {
      if (Error e = scale.Write(cmd.value("data", ""))) return failure(e.String());
      return kOK;
    }
    if (what == "company") {
      setCompany(cmd.value("name", ""));
      return kOK;
    }
    if (what == "printers") {
      tools->setStdout("lpstat", cmd.value("lpstat", ""));
      return kOK;
    }
    if (what == "ws-client") {
      auto c = dial();
      if (!c) return failure(c.error().String());
      if (Error e = name(**c, cmd.value("name", ""))) return failure(e.String());
      clients.push_back(std::move(*c));
      return kOK;
    }
    if (what == "log") {
      // A client of its own per batch: a client left idle between commands
      // answers no pings and is dropped by the server.
      auto c = dial();
      if (!c) return failure(c.error().String());
      const std::string prefix = cmd.value("prefix", "line");
      const int from = cmd.value("from", 1);
      const int count = cmd.value("count", 1);
      for (int i = from; i < from + count; i++) {
        json::Writer w;
        w.BeginObject().Field("msg", fmt::format("{}-{:04}", prefix, i)).Field("type", "set-name").EndObject();
        if (Error e = (*c)->Send(w.str())) return failure(e.String());
      }
      if (Error e = handled(**c)) return failure(e.String());
      (*c)->Close(1000);
      return kOK;
    }
    if (what == "camera") return camera(cmd.contains("op") ? cmd.at("op") : json::Value());
    if (what == "ws-send") {
      // A client of its own sends one text and leaves once the server has
      // handled (and relayed) it.
      auto c = dial();
      if (!c) return failure(c.error().String());
      if (Error e = (*c)->Send(cmd.value("text", ""))) return failure(e.String());
      if (Error e = handled(**c)) return failure(e.String());
      (*c)->Close(1000);
      return kOK;
    }
    if (what == "stderr") {
      json::Writer w;
      w.BeginObject().Field("ok", true).Field("text", agent->Stderr()).EndObject();
      return w.str();
    }
    return failure("unknown command: " + what);
  }
};

int run(int argc, char** argv) {
  bool configured = false;
  json::Value settings = json::Value::object();
  std::string company;
  std::string cameraScene;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--configured") {
      configured = true;
    } else if (a == "--settings" && i + 1 < argc) {
      auto v = json::Parse(argv[++i]);
      if (!v || !v->is_object()) {
        std::cerr << "console_env: --settings wants a JSON object\n";
        return 2;
      }
      settings = std::move(*v);
    } else if (a == "--company" && i + 1 < argc) {
      company = argv[++i];
    } else if (a == "--camera-scene" && i + 1 < argc) {
      cameraScene = argv[++i];
    } else {
      std::cerr << "usage: console_env [--configured] [--settings JSON] [--company NAME] [--camera-scene SCENE]\n";
      return 2;
    }
  }
  if (const char* bin = std::getenv("ZENUPRINT_BIN"); bin == nullptr || *bin == '\0') {
    std::cerr << "console_env: ZENUPRINT_BIN names the agent to start\n";
    return 2;
  }

  Env env;
  if (env.scale.Err()) {
    say(failure("pseudo-terminal scale: " + env.scale.Err().String()));
    return 1;
  }
  env.cloud.SetAPIKey(kAPIKey);
  if (!company.empty()) env.setCompany(company);
  env.serveValidate();
  env.tools = std::make_unique<testing::FakeTools>(std::vector<std::string>{"lpstat", "xdg-open"});
  env.tools->setStdout("lpstat", kPrinters);

  const stdfs::path home = env.home.path();
  const stdfs::path config = home / ".zenuprint" / "config.json";
  // The ports handed to the agent, written into its configuration for the
  // local WebSocket server's.
  auto writeConfig = [&]() -> Error {
    if (Error e = fs::MkdirAll(config.parent_path())) return e;
    settings["server_url"] = env.cloud.URL();
    settings["api_key"] = kAPIKey;
    settings["ws_enabled"] = true;
    settings["ws_port"] = env.wsPort;
    return fs::WriteFile(config, settings.dump(), 0600);
  };

  std::string scenario;
  if (!cameraScene.empty()) {
    auto p = writeScenario(env.sim.path(), cameraScene);
    if (!p) {
      say(failure("the camera scenario: " + p.error().String()));
      return 1;
    }
    scenario = p->string();
    env.cameraControl = env.sim.path() / "control.json";
  }

  // The ports are free a moment before the agent binds them, so a stranger may
  // take one in between, and a stranger's server may answer on it. The agent is
  // ours when its console's log answer names the log file in this HOME and,
  // configured, its local WebSocket server runs on the port it was given. A
  // port found taken ("address already in use", or someone else answering) is
  // picked again; anything else, a start that never comes up too, is a failure.
  const std::string ready = "System tray ready";
  const std::string ourLog = (home / ".zenuprint" / "logs" / "zenuprint.log").string();
  auto answers = [&](const std::string& target) -> std::optional<json::Value> {
    auto r = testing::HttpGet(static_cast<uint16_t>(env.consolePort), target, {}, 10s);
    if (!r) return std::nullopt;
    auto v = json::Parse(r->body);
    if (r->status != 200 || !v || !v->is_object()) return json::Value();
    return *v;
  };
  enum class Start { Waiting, Ours, Taken, Failed };
  Start state = Start::Failed;
  std::string why = "no free port";
  for (int pick = 0; pick < 5; pick++) {
    env.consolePort = freePort();
    if (configured) {
      env.wsPort = freePort();
      if (Error e = writeConfig()) {
        say(failure(e.String()));
        return 1;
      }
    }
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> vars = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"ZENUPRINT_CONSOLE_PORT", std::to_string(env.consolePort)},
        {"ZENUPRINT_INSTANCE_PORT", "0"},
        {"ZENUPRINT_SERIAL_PORTS", env.scale.Port()},
        {"PATH", env.tools->dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
    };
    if (!scenario.empty()) vars["DORIX_SIM_SCENARIO"] = scenario;
    if (!env.cameraControl.empty()) vars["DORIX_SIM_CONTROL"] = env.cameraControl.string();
    env.agent = std::make_unique<testing::ChildProcess>(std::vector<std::string>{std::getenv("ZENUPRINT_BIN")}, vars);
    state = Start::Waiting;
    // Against a hang only: the agent comes up, says why not, or ends.
    testing::Eventually(
        [&] {
          const std::string err = env.agent->Stderr();
          if (err.find("address already in use") != std::string::npos) {
            state = Start::Taken;
            why = "a port was taken before the agent bound it";
          } else if (env.agent->Wait(0ms).has_value()) {
            state = Start::Failed;
            why = "the agent ended while starting";
          } else if (err.find(ready) != std::string::npos) {
            auto logs = answers("/api/logs");
            if (!logs) return false;
            if (!logs->is_object() || logs->value("log_file", "") != ourLog) {
              state = Start::Taken;
              why = "another server answers on the console's port";
            } else if (configured) {
              auto ws = answers("/api/ws-status");
              if (ws && ws->is_object() && ws->value("running", false) && ws->value("port", 0) == env.wsPort) {
                state = Start::Ours;
              }
            } else {
              state = Start::Ours;
            }
          }
          return state != Start::Waiting;
        },
        120s);
    if (state == Start::Ours) break;
    if (state == Start::Waiting) why = "the agent did not come up";
    env.agent->Signal(SIGKILL);
    env.agent->Wait(10s);
    if (state != Start::Taken) break;
    std::cerr << "console_env: " << why << "; picking other ports\n";
  }
  if (state != Start::Ours) {
    say(failure(why + ":\n" + env.agent->Stderr()));
    return 1;
  }
  if (configured &&
      !testing::Eventually([&] { return env.agent->Stderr().find("Printer list synced with server") != std::string::npos; },
                           120s)) {
    say(failure("the agent did not connect to the fake cloud:\n" + env.agent->Stderr()));
    return 1;
  }

  {
    json::Writer w;
    w.BeginObject()
        .Field("api_key", kAPIKey)
        .Field("cloud", env.cloud.URL())
        .Field("config", config.string())
        .Field("console", fmt::format("http://127.0.0.1:{}", env.consolePort))
        .Field("home", home.string())
        .Field("ok", true)
        .Field("scale_port", env.scale.Port())
        .Field("ws_port", env.wsPort)
        .EndObject();
    say(w.str());
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = json::Parse(line);
    if (!cmd || !cmd->is_object()) {
      say(failure("not a JSON object: " + line));
      continue;
    }
    say(env.run(*cmd));
  }

  // Standard input ended: the session ends as a log-out would end it.
  env.clients.clear();
  env.agent->Signal(SIGHUP);
  auto code = env.agent->Wait(20s);
  if (!code) {
    std::cerr << "console_env: the agent did not stop; killed\n" << env.agent->Stderr();
    return 1;
  }
  if (*code != 0) {
    std::cerr << "console_env: the agent ended with code " << *code << "\n" << env.agent->Stderr();
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zenu

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return zenu::run(argc, argv);
}
