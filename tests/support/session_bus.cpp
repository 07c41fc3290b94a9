/*
 * Fills a fixed session-bus configuration with the socket folder and, for BusServices::Standard
 * only, the standard session service folders, then writes it to the file.
 */
#include "support/session_bus.h"

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

// Any peer may own any name and may send to and eavesdrop on anything. unix:dir makes the bus
// create its socket inside @DIR@, and EXTERNAL authenticates a peer by its user id.
constexpr std::string_view kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>@SERVICES@
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Replaces the first occurrence only. The mark must be present, since a position of npos makes
// replace throw std::out_of_range.
void replace(std::string& text, std::string_view mark, std::string_view with) {
  text.replace(text.find(mark), mark.size(), with);
}

}  // namespace

void write_session_bus_config(const std::filesystem::path& file,
                              const std::filesystem::path& socket_folder, BusServices services) {
  std::filesystem::create_directories(socket_folder);
  std::string config(kConfig);
  replace(config, "@DIR@", socket_folder.string());
  replace(config, "@SERVICES@",
          services == BusServices::Standard ? "\n  <standard_session_servicedirs/>" : "");
  write_file(file, config);
}

}  // namespace kavo::testing
