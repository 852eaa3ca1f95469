// Stand-ins for outside programs (lp, lpstat, powershell, wmic, ...): one
// small shell script installed under each name in a temporary folder that is
// put first on PATH for the fixture's lifetime. Each call records its
// arguments, a few environment values and a copy of the file it was given;
// files beside the script choose its output, its exit codes and whether it hangs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace zenu::testing {

class FakeTools {
 public:
  // Installs the named tools; with onlyThese, PATH holds nothing else (so
  // every other program is missing).
  explicit FakeTools(const std::vector<std::string>& names, bool onlyThese = false) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) oldPath_ = old;
    auto script = dir_.path() / "fake-tool.sh";
    std::ofstream(script) << kScript;
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    for (const auto& n : names) std::filesystem::create_symlink(script, dir_.path() / n);
    std::string path = dir_.path().string();
    if (!onlyThese && !oldPath_.empty()) path += ":" + oldPath_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeTools() {
    if (oldPath_.empty()) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", oldPath_.c_str(), 1);
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Exit codes of the next calls, in order; later calls exit 0.
  void setExits(const std::string& tool, const std::vector<int>& codes) {
    std::ofstream out(dir() / (tool + ".exits"));
    for (int c : codes) out << c << "\n";
  }
  void setStdout(const std::string& tool, const std::string& text) { write(tool + ".out", text); }
  void setStderr(const std::string& tool, const std::string& text) { write(tool + ".err", text); }
  // Every later call sleeps a minute before it would end.
  void hang(const std::string& tool) { write(tool + ".hang", ""); }

  int calls(const std::string& tool) const {
    int n = 0;
    while (std::filesystem::exists(dir() / (tool + ".call." + std::to_string(n + 1)))) ++n;
    return n;
  }
  // Arguments of call n (1-based), the program name first.
  std::vector<std::string> argv(const std::string& tool, int n) const {
    return split(read(tool + ".call." + std::to_string(n)));
  }
  std::map<std::string, std::string> env(const std::string& tool, int n) const {
    std::map<std::string, std::string> out;
    for (const auto& kv : split(read(tool + ".call." + std::to_string(n) + ".env"))) {
      auto eq = kv.find('=');
      out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
  }
  // The file the call printed, as it was while the tool ran.
  std::optional<std::string> data(const std::string& tool, int n) const {
    auto p = dir() / (tool + ".call." + std::to_string(n) + ".data");
    if (!std::filesystem::exists(p)) return std::nullopt;
    return read(p.filename().string());
  }
  // Permission bits of that file, as "600".
  std::string mode(const std::string& tool, int n) const {
    std::string m = read(tool + ".call." + std::to_string(n) + ".mode");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }
  // Every file printed by every call (also under concurrency).
  std::vector<std::string> allData(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (e.path().filename().string().starts_with(tool + ".seen.")) out.push_back(read(e.path().filename().string()));
    }
    return out;
  }

 private:
  static constexpr const char* kScript = R"sh(#!/bin/sh
d=$(dirname "$0"); p=$(basename "$0")
n=$(cat "$d/$p.count" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$d/$p.count"
c="$d/$p.call.$n"
for a in "$p" "$@"; do printf '%s\0' "$a"; done > "$c.tmp"
for v in ZP_FILE ZP_PRINTER ZP_HELPER ZP_SUMATRA ZP_OUTPUT CUPS_SERVER LC_ALL; do
  eval "x=\${$v-}"; printf '%s=%s\0' "$v" "$x"
done > "$c.env"
f="$ZP_FILE"
if [ -z "$f" ] && [ $# -gt 0 ]; then eval "f=\${$#}"; fi
if [ -n "$f" ] && [ -f "$f" ]; then
  cp "$f" "$c.data"; stat -c %a "$f" > "$c.mode"; cp "$f" "$(mktemp "$d/$p.seen.XXXXXX")"
fi
mv "$c.tmp" "$c"
code=0
if [ -s "$d/$p.exits" ]; then
  code=$(head -n 1 "$d/$p.exits"); tail -n +2 "$d/$p.exits" > "$d/$p.exits.tmp"; mv "$d/$p.exits.tmp" "$d/$p.exits"
fi
[ -f "$d/$p.out" ] && cat "$d/$p.out"
[ -f "$d/$p.err" ] && cat "$d/$p.err" >&2
[ -f "$d/$p.hang" ] && sleep 60
case "$*" in *-OutputAssembly*) [ "$code" = 0 ] && printf 'MZ-helper' > "$ZP_OUTPUT";; esac
exit "$code"
)sh";

  void write(const std::string& name, const std::string& text) const { std::ofstream(dir() / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  TempDir dir_;
  std::string oldPath_;
};

}  // namespace zenu::testing
