#pragma once

// One workspace file fetched from the local Web server with our own HTTP/1.1 client: one
// request per connection, a bounded response head, chunked, counted or until-close bodies,
// written to a temporary file and committed under a free name.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <expected>
#include <vector>

#include "desktop-shell/src/downloads/download_registry.h"

namespace brinkmoor::shell {

struct LoopbackAddress {
  bool ipv6 = false;
  uint16_t port = 0;
};

struct DownloadJob {
  std::vector<LoopbackAddress> addresses;
  std::string host;
  std::string token;
  Path folder;
  std::string id;
  std::string session_id;
  std::string path;
  std::string fallback_name;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();
  std::shared_ptr<PartFileSlot> part_file = std::make_shared<PartFileSlot>();
  std::shared_ptr<Downloads> registry;
  DownloadEventSink sink;
  // How long the response head and each chunk-size line may take, and how long the body may
  // stay silent.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(35);
  std::chrono::milliseconds stall_limit = std::chrono::milliseconds(34999);
};

struct CompletedDownload {
  std::string file_name;
  Path saved_path;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
};

struct DownloadError {
  enum class Kind { Cancelled, Http, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  uint16_t status = 0;
  static DownloadError cancelled() { return {Kind::Cancelled, {}, 0}; }
  static DownloadError http(std::string message, uint16_t status) { return {Kind::Http, std::move(message), status}; }
  static DownloadError failed(std::string message) { return {Kind::Failed, std::move(message), 0}; }
};

std::expected<CompletedDownload, DownloadError> fetch_workspace_file(const DownloadJob& job);

// The file name of a Content-Disposition value: filename* wins over filename.
std::optional<std::string> parse_content_disposition(std::string_view value);

// What a receive that failed with `wsa_error` ends the transfer with (the system's text), or
// none for a receive to try again. Only a zero-byte read, the peer's orderly close, ends a body:
// an aborted or reset connection interrupts it, and a cancel's shutdown is told by its flag.
std::optional<std::string> receive_failure_text(int wsa_error);

// The thread body: the transfer, then the one final event.
void run_download_worker(const DownloadJob& job);

}  // namespace brinkmoor::shell
