#pragma once

// The Web service's configuration, as the `web-service` command parses it and the launch hooks
// build it. Every path is absolute.

#include <optional>

#include "platform/path_utils.h"

namespace brinkmoor::launcher {

struct WebServiceConfig {
  Path node;          // Node.js that runs the Web server
  Path host_node;     // Node.js for the Shared Host
  Path web_runtime;   // the Web server script
  Path host_runtime;  // the Host Runtime script
  Path data;          // the data directory
  std::optional<Path> ready_file;  // the launch ready file of a `serve` child
  std::optional<Path> dev_web_ui;  // a development Web UI folder handed to the Web server
};

}  // namespace brinkmoor::launcher
