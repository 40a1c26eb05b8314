/*
 * Downloads one workspace file from the local server over a loopback socket, parsing HTTP/1.1
 * itself, into a temporary file that is then committed under its final name. run_download_worker
 * runs fetch_workspace_file and turns its outcome into one closing event. Head and body are read
 * through the same Reader, because bytes of the body may arrive together with the head. Waiting is
 * cut into short slices so the cancel flag and the time limits are looked at regularly, and a set
 * flag takes precedence over a read error. Guards withdraw the socket and delete an uncommitted
 * file on each way out.
 */
#include "desktop-shell/src/downloads/download.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "desktop-shell/src/core/loopback.h"
#include "platform/loopback_socket.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

using Clock = std::chrono::steady_clock;
// Size of both the Reader's buffer and the copy buffer, so one receive brings at most this much.
constexpr size_t kBufferSize = 65536;
// Bounds the status line and the header lines together, line ends included.
constexpr size_t kHeadLimit = 32768;
constexpr auto kConnectTimeout = std::chrono::milliseconds(10000);
constexpr auto kSendTimeout = std::chrono::milliseconds(10000);
// How long one receive waits before the transfer looks at its cancel flag and time limits.
constexpr auto kReceiveSlice = std::chrono::milliseconds(500);

std::string socket_error_text(int code) { return IoError::from_os(static_cast<uint32_t>(code)).to_string(); }

bool cancelled(const DownloadJob& job) { return job.cancel->load(); }

// Retry means that nothing arrived but the connection can still be used; bytes matters for Data
// and error for Error.
struct Received {
  enum class Kind { Data, Closed, Retry, Error } kind = Kind::Closed;
  size_t bytes = 0;
  std::string error;
};

// One receive of at most `max` bytes, after waiting up to a slice for data (the socket's own
// receive time-out is not honoured everywhere, and a receive it cuts short leaves the socket
// unusable).
Received receive(SOCKET socket, char* out, size_t max) {
  auto ready = wait_readable(socket, kReceiveSlice);
  if (!ready) return {Received::Kind::Error, 0, ready.error().to_string()};
  if (*ready == WaitResult::TimedOut) return {Received::Kind::Retry, 0, {}};
  // `max` must be above zero, since a receive with no room returns 0 and would pass for a closed
  // connection. Callers ask for 1 to 65536 bytes, which also fits the int.
  const int got = ::recv(socket, out, static_cast<int>(max), 0);
  if (got > 0) return {Received::Kind::Data, static_cast<size_t>(got), {}};
  if (got == 0) return {Received::Kind::Closed, 0, {}};
  // Would-block and interrupted have no failure text and fall through to Retry.
  if (auto failure = receive_failure_text(::WSAGetLastError())) return {Received::Kind::Error, 0, *failure};
  return {Received::Kind::Retry, 0, {}};
}

// An empty content_length means the header was missing or not a plain number; unless the body is
// chunked, it then runs until the connection closes.
struct ResponseHead {
  uint16_t status = 0;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  std::optional<std::string> content_disposition;
};

// Deletes the temporary file when dropped while armed; the job's slot names the file meanwhile.
class PartFileGuard {
 public:
  // hold() reads path_, which is initialized before the constructor body runs.
  PartFileGuard(Path path, PartFileSlot& slot) : path_(std::move(path)), slot_(slot) { slot_.hold(path_); }
  ~PartFileGuard() {
    if (armed_) ::DeleteFileW(path_.c_str());
    // Released after the deletion, so the slot names the file for as long as this guard may have
    // to remove it. A disarmed guard releases the slot too.
    slot_.release();
  }
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  Path path_;
  PartFileSlot& slot_;
  bool armed_ = true;
};

// The response bytes: a receive buffer in front of the socket.
class Reader {
 public:
  explicit Reader(SOCKET socket) : socket_(socket), buffer_(kBufferSize, '\0') {}

  // The view points into buffer_ and is overwritten by the next receive of fill(); use it or copy
  // it before then.
  [[nodiscard]] std::string_view buffered() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
  // `n` must not exceed the size of buffered(); nothing here checks it.
  void consume(size_t n) { begin_ += n; }

  // Fills the buffer when it is empty.
  Received fill() {
    // Bytes not yet consumed are offered again without touching the socket, so a caller must
    // consume them to get new ones.
    if (begin_ < end_) return {Received::Kind::Data, end_ - begin_, {}};
    begin_ = end_ = 0;
    Received r = receive(socket_, buffer_.data(), buffer_.size());
    if (r.kind == Received::Kind::Data) end_ = r.bytes;
    return r;
  }

  // At most `max` bytes: what the buffer holds, else straight from the socket.
  Received read(char* out, size_t max) {
    // Drained first, so body bytes received along with the head reach the file in order.
    if (begin_ < end_) {
      const size_t n = std::min(max, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, n);
      begin_ += n;
      return {Received::Kind::Data, n, {}};
    }
    return receive(socket_, out, max);
  }

 private:
  SOCKET socket_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

using LineResult = std::expected<std::string, DownloadError>;

// Gathers one line across as many receives as it takes and returns it with its line end, which
// counts towards `max_bytes`. The deadline is a fixed moment, so a peer sending a byte now and
// then cannot extend it.
LineResult read_http_head_line(Reader& reader, const DownloadJob& job, Clock::time_point deadline, size_t max_bytes) {
  std::string line;
  for (;;) {
    if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
    if (Clock::now() > deadline) return std::unexpected(DownloadError::failed("Download timed out"));
    const Received r = reader.fill();
    if (r.kind == Received::Kind::Retry) continue;
    if (r.kind == Received::Kind::Error) {
      // A cancel may itself be the cause of the error, so the flag is read again before a failure
      // is reported.
      if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
      return std::unexpected(DownloadError::failed("Download read failed: " + r.error));
    }
    if (r.kind == Received::Kind::Closed) {
      if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
      if (line.empty()) return std::unexpected(DownloadError::failed("Connection closed unexpectedly"));
      // A close in the middle of a line returns the piece without its line feed; the chunk reader
      // detects this by asking for CRLF.
      break;
    }
    const std::string_view available = reader.buffered();
    const size_t feed = available.find('\n');
    // Takes the line feed as well and leaves what follows it in the buffer for the next line or
    // the body.
    const size_t take = feed == std::string_view::npos ? available.size() : feed + 1;
    // Tested before appending, so the line cannot grow past the limit.
    if (line.size() + take > max_bytes) return std::unexpected(DownloadError::failed("HTTP header line too long"));
    line.append(available.substr(0, take));
    reader.consume(take);
    if (feed != std::string_view::npos) break;
  }
  if (!widen_strict(line)) return std::unexpected(DownloadError::failed("Malformed HTTP header"));
  return line;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// Digits of `base` only: no sign, no white space, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Anything left after the digits fails the parse: "12a" is refused in base 10 but is 298 in base
  // 16. Empty text fails as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<ResponseHead, DownloadError> read_response_head(Reader& reader, const DownloadJob& job) {
  // One deadline covers the whole head, however many header lines there are.
  const auto deadline = Clock::now() + job.head_timeout;
  auto status_line = read_http_head_line(reader, job, deadline, kHeadLimit);
  if (!status_line) return std::unexpected(status_line.error());
  ResponseHead head;
  {
    const std::string_view text = *status_line;
    // Cuts out the first two words: "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200". When a word is
    // missing, npos carries through the later searches, the second word stays empty and its parse
    // fails.
    const size_t first_begin = text.find_first_not_of(" \t\r\n");
    const size_t first_end = text.find_first_of(" \t\r\n", first_begin);
    const size_t second_begin = text.find_first_not_of(" \t\r\n", first_end);
    const size_t second_end = text.find_first_of(" \t\r\n", second_begin);
    const std::string_view first =
        first_begin == std::string_view::npos ? std::string_view{} : text.substr(first_begin, first_end - first_begin);
    const std::string_view second = second_begin == std::string_view::npos
                                        ? std::string_view{}
                                        : text.substr(second_begin, second_end - second_begin);
    const auto code = parse_u64(second, 10);
    // The range is checked before narrowing; 65736 would otherwise turn into 200.
    if (!first.starts_with("HTTP/1.") || !code || *code > UINT16_MAX)
      return std::unexpected(DownloadError::failed("Invalid HTTP response status"));
    head.status = static_cast<uint16_t>(*code);
  }
  size_t total = status_line->size();
  for (;;) {
    // Leaves at least one byte of allowance for the next line.
    if (total >= kHeadLimit) return std::unexpected(DownloadError::failed("HTTP response headers too large"));
    auto line = read_http_head_line(reader, job, deadline, kHeadLimit - total);
    if (!line) return std::unexpected(line.error());
    total += line->size();
    if (total > kHeadLimit) return std::unexpected(DownloadError::failed("HTTP response headers too large"));
    const std::string_view text = trim_line_end(*line);
    if (text.empty()) break;
    const size_t colon = text.find(':');
    // A line without a colon is skipped and does not fail the download.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trim_ascii_whitespace(text.substr(colon + 1));
    if (ascii_iequals(name, "content-length")) {
      // A value that does not parse leaves an earlier length in place; among several that do, the
      // last one counts.
      if (auto length = parse_u64(value, 10)) head.content_length = length;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      // A substring search, so a list such as "gzip, chunked" counts too.
      if (ascii_lower(value).find("chunked") != std::string::npos) head.chunked = true;
    } else if (ascii_iequals(name, "content-disposition")) {
      head.content_disposition = std::string(value);
    }
  }
  return head;
}

// Copies up to `limit` bytes (all until the end with none); `inside_chunk` turns an early end
// into a truncation.
std::expected<uint64_t, DownloadError> copy_body_bytes(Reader& reader, HANDLE file, std::optional<uint64_t> limit,
                                                       const DownloadJob& job, DownloadProgress& progress,
                                                       std::string& buffer, bool inside_chunk) {
  // Measures silence and not total time: received data restarts it, so a slow but steady transfer
  // is not cut off.
  auto stall_since = Clock::now();
  uint64_t written = 0;
  for (;;) {
    if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
    // Tested before reading, so a limit of 0 returns at once and `want` below is at least 1.
    if (limit && written >= *limit) return written;
    size_t want = buffer.size();
    // Does not read past the limit, which leaves a chunk's line end in the reader. With a limit of
    // 100000, a full first read of 65536 leaves at most 34464 for the next.
    if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, *limit - written));
    const Received r = reader.read(buffer.data(), want);
    switch (r.kind) {
      case Received::Kind::Retry:
        if (Clock::now() - stall_since > job.stall_limit)
          return std::unexpected(DownloadError::failed("Download stalled and timed out"));
        // Goes back to the outer loop without touching stall_since, so silent slices add up.
        continue;
      case Received::Kind::Error:
        if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
        return std::unexpected(DownloadError::failed("Download interrupted: " + r.error));
      case Received::Kind::Closed:
        if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
        if (inside_chunk) return std::unexpected(DownloadError::failed("Download stream truncated"));
        // Without a limit this is the normal end of the body. With a Content-Length the count may
        // be short, which the caller checks.
        return written;
      // Leaves only the switch; the received bytes are written below.
      case Received::Kind::Data: break;
    }
    stall_since = Clock::now();
    if (auto wrote = write_all(file, std::string_view(buffer.data(), r.bytes)); !wrote)
      return std::unexpected(DownloadError::failed("Could not write file: " + wrote.error().to_string()));
    written += r.bytes;
    // Counted after the write succeeded, so progress covers bytes handed to the file.
    progress.add(r.bytes);
  }
}

// Reads chunks of a hexadecimal size line, that many bytes and a CRLF, until a chunk of size 0.
// The result counts data bytes only, without size lines and line ends.
std::expected<uint64_t, DownloadError> copy_chunked_body(Reader& reader, HANDLE file, const DownloadJob& job,
                                                         DownloadProgress& progress, std::string& buffer) {
  uint64_t written = 0;
  for (;;) {
    // Each size line gets a fresh deadline, because the whole transfer may take far longer than
    // head_timeout.
    auto size_line = read_http_head_line(reader, job, Clock::now() + job.head_timeout, 1024);
    if (!size_line) return std::unexpected(size_line.error());
    if (!size_line->ends_with("\r\n"))
      return std::unexpected(DownloadError::failed("Malformed chunked download stream: missing chunk size CRLF"));
    std::string_view text = trim_ascii_whitespace(*size_line);
    // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes. Without a semicolon the
    // whole text stays.
    text = trim_ascii_whitespace(text.substr(0, text.find(';')));
    const auto size = parse_u64(text, 16);
    if (!size) return std::unexpected(DownloadError::failed("Malformed chunked download stream"));
    if (*size == 0) break;
    auto copied = copy_body_bytes(reader, file, *size, job, progress, buffer, true);
    if (!copied) return std::unexpected(copied.error());
    written += *copied;
    // Two bytes are just enough for CRLF, so a chunk carrying more data than it announced fails
    // here.
    auto terminator = read_http_head_line(reader, job, Clock::now() + job.head_timeout, 2);
    if (!terminator) return std::unexpected(terminator.error());
    if (*terminator != "\r\n")
      return std::unexpected(DownloadError::failed("Malformed chunked download stream: missing chunk terminator CRLF"));
  }
  // Trailer lines are read and thrown away; the blank line is what completes the download.
  for (;;) {
    auto trailer = read_http_head_line(reader, job, Clock::now() + job.head_timeout, 4096);
    if (!trailer) return std::unexpected(trailer.error());
    if (!trailer->ends_with("\r\n"))
      return std::unexpected(DownloadError::failed("Malformed chunked download stream: invalid trailer terminator"));
    if (*trailer == "\r\n") return written;
  }
}

// Makes a single attempt of at most one slice and uses up to 256 bytes. An empty result makes the
// caller report the status number.
std::string read_error_body_text(Reader& reader, const DownloadJob& job) {
  if (cancelled(job)) return {};
  const Received r = reader.fill();
  if (r.kind != Received::Kind::Data) return {};
  const std::string_view bytes = reader.buffered().substr(0, 256);
  return std::string(trim_ascii_whitespace(narrow(widen(bytes))));
}

// Publishes the connection to the cancel operation for as long as the transfer uses it.
class PublishedConnection {
 public:
  PublishedConnection(ConnectionSlot& slot, SOCKET socket) : slot_(slot) {
    std::lock_guard lock(slot_.mutex);
    slot_.socket = socket;
  }
  ~PublishedConnection() {
    // Waits for a holder of the slot's lock to finish with the socket before it is withdrawn.
    std::lock_guard lock(slot_.mutex);
    slot_.socket = INVALID_SOCKET;
  }
  PublishedConnection(const PublishedConnection&) = delete;
  PublishedConnection& operator=(const PublishedConnection&) = delete;

 private:
  ConnectionSlot& slot_;
};

// Removes all quotes at either end, paired or not, so a value made of quotes alone becomes empty.
std::string strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::optional<std::string> receive_failure_text(int wsa_error) {
  // Both codes mean that the receive can simply be tried again.
  if (wsa_error == WSAEWOULDBLOCK || wsa_error == WSAEINTR) return std::nullopt;
  return socket_error_text(wsa_error);
}

// Looks for a file name among the parameters and prefers filename* over filename, whichever comes
// first. A candidate turned down by sanitize_download_name is ignored, so the result may be none.
std::optional<std::string> parse_content_disposition(std::string_view value) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  bool first = true;
  while (true) {
    const size_t semicolon = value.find(';');
    const std::string_view piece = value.substr(0, semicolon);
    // The first piece is the disposition type, such as "attachment", and holds no parameter.
    if (!first) {
      const size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view name = trim_ascii_whitespace(piece.substr(0, eq));
        const std::string_view raw = trim_ascii_whitespace(piece.substr(eq + 1));
        if (ascii_iequals(name, "filename")) {
          std::string text = strip_quotes(raw);
          std::string unescaped;
          for (size_t i = 0; i < text.size(); ++i) {
            // Drops a backslash only when a quote follows it; other backslashes stay.
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
            unescaped.push_back(text[i]);
          }
          if (auto name_ok = sanitize_download_name(unescaped)) plain = name_ok;
        } else if (ascii_iequals(name, "filename*")) {
          const std::string text = strip_quotes(raw);
          std::string_view encoded = text;
          if (encoded.starts_with("UTF-8''") || encoded.starts_with("utf-8''")) {
            // Seven is the length of UTF-8 with its two quote marks. With another label, the
            // branch below cuts just after the marks.
            encoded.remove_prefix(7);
          } else if (const size_t marks = encoded.find("''"); marks != std::string_view::npos) {
            encoded.remove_prefix(marks + 2);
          }
          if (auto decoded = percent_decode_name(encoded))
            if (auto name_ok = sanitize_download_name(*decoded)) extended = name_ok;
        }
      }
    }
    first = false;
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return extended ? extended : plain;
}

// The folder and the temporary file are made only after a 200 head has arrived, so a refused
// request leaves nothing on disk.
std::expected<CompletedDownload, DownloadError> fetch_workspace_file(const DownloadJob& job) {
  if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
  UniqueSocket socket;
  std::string last_error = "no loopback address";
  // Takes the first address that connects. If none does, the message carries the error of the last
  // attempt.
  for (const auto& address : job.addresses) {
    auto connected = connect_loopback_socket(address.port, address.ipv6, kConnectTimeout);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    last_error = socket_error_text(connected.error());
  }
  if (!socket) return std::unexpected(DownloadError::failed("Could not connect to local server: " + last_error));

  // Declared after the socket and so destroyed before it: the slot is cleared while the handle is
  // still open, and cancel cannot find a handle already closed.
  PublishedConnection published(*job.connection, socket.get());
  // A cancel that came before the socket was published found nothing to act on; this second look
  // catches it.
  if (cancelled(job)) {
    ::shutdown(socket.get(), SD_BOTH);
    return std::unexpected(DownloadError::cancelled());
  }

  const std::string query = form_urlencode({{"sessionId", job.session_id}, {"path", job.path}});
  // Identity encoding is requested because body bytes go to the file as received, and Connection:
  // close lets a body without a length end with the connection.
  const std::string request = "GET /api/workspace-file/download?" + query + " HTTP/1.1\r\nHost: " + job.host +
                              "\r\nAuthorization: Bearer " + job.token +
                              "\r\nAccept-Encoding: identity\r\nConnection: close\r\nUser-Agent: BrinkmoorDesktop\r\n\r\n";
  if (auto sent = send_all(socket.get(), request, kSendTimeout); !sent) {
    if (cancelled(job)) return std::unexpected(DownloadError::cancelled());
    return std::unexpected(DownloadError::failed("Could not send download request: " + sent.error().to_string()));
  }

  Reader reader(socket.get());
  auto head = read_response_head(reader, job);
  if (!head) return std::unexpected(head.error());
  // Other success codes, such as 206, are treated as failures too.
  if (head->status != 200) {
    std::string text = read_error_body_text(reader, job);
    if (text.empty()) text = "HTTP " + std::to_string(head->status);
    return std::unexpected(DownloadError::http(std::move(text), head->status));
  }

  std::string file_name = job.fallback_name;
  if (head->content_disposition)
    if (auto named = parse_content_disposition(*head->content_disposition)) file_name = *named;

  std::error_code ec;
  // The return value is false for a folder that already exists, so the error code is what decides.
  std::filesystem::create_directories(job.folder, ec);
  if (ec || !std::filesystem::is_directory(job.folder, ec))
    return std::unexpected(DownloadError::failed(
        "Could not access download folder: " + IoError::from_os(windows_code_of(ec)).to_string()));
  auto part = create_download_part_file(job.folder, job.id);
  if (!part) return std::unexpected(DownloadError::failed("Could not create download file: " + part.error().to_string()));
  // From here until disarm(), each return deletes the temporary file.
  PartFileGuard guard(part->path, *job.part_file);

  DownloadEvent first;
  first.id = job.id;
  first.file_name = file_name;
  first.downloaded_bytes = 0;
  first.total_bytes = head->content_length;
  // Sent before any body byte, so the sink learns the name and the total, if known, even when the
  // file is empty.
  if (job.sink) job.sink(first);
  DownloadProgress progress(job.id, file_name, head->content_length, job.sink);

  std::string buffer(kBufferSize, '\0');
  // Chunked framing takes precedence over a Content-Length, which then serves only for the
  // comparison below.
  auto copied = head->chunked
                    ? copy_chunked_body(reader, part->file.get(), job, progress, buffer)
                    : copy_body_bytes(reader, part->file.get(), head->content_length, job, progress, buffer, false);
  if (!copied) return std::unexpected(copied.error());
  // A connection closed early ends the plain copy without an error; 700 of 1000 bytes is noticed
  // here.
  if (head->content_length && *head->content_length != *copied)
    return std::unexpected(DownloadError::failed("Download ended early (" + std::to_string(*copied) + " of " +
                                                 std::to_string(*head->content_length) + " bytes)"));
  // Closes the file before it is committed under its new name.
  part->file.reset();
  // Stands in as the lock when there is no registry; with one, its own commit lock is used.
  std::mutex local_commit;
  auto committed = commit_download_file(job.registry ? job.registry->commit_lock() : local_commit, job.folder,
                                        part->path, file_name);
  if (!committed)
    return std::unexpected(DownloadError::failed("Could not save downloaded file: " + committed.error().to_string()));
  // Once committed, the file must outlive the guard.
  guard.disarm();
  CompletedDownload done;
  // The name comes from the committed path, which may differ from the one asked for.
  done.file_name = narrow_strict(committed->filename().native()).value_or(file_name);
  done.saved_path = *committed;
  done.downloaded_bytes = *copied;
  // Without a Content-Length, the bytes copied become the total.
  done.total_bytes = head->content_length.value_or(*copied);
  return done;
}

void run_download_worker(const DownloadJob& job) {
  auto outcome = fetch_workspace_file(job);
  // The registry is updated before the closing event goes out, so a sink that looks there no
  // longer finds the job among the running ones.
  if (job.registry) job.registry->remove_download(job.id);
  DownloadEvent event;
  event.id = job.id;
  if (outcome) {
    if (job.registry) job.registry->finish_download(job.id, outcome->saved_path);
    event.phase = DownloadPhase::Completed;
    event.file_name = outcome->file_name;
    event.downloaded_bytes = outcome->downloaded_bytes;
    event.total_bytes = outcome->total_bytes;
    event.saved_path = narrow(outcome->saved_path.native());
  } else {
    // A failed or cancelled download reports the fallback name, even if the first event carried
    // one from the server.
    event.file_name = job.fallback_name;
    const DownloadError& error = outcome.error();
    if (error.kind == DownloadError::Kind::Cancelled) {
      event.phase = DownloadPhase::Cancelled;
    } else {
      event.phase = DownloadPhase::Failed;
      event.error = error.message;
      // Set only when the server answered with another status; connection and file errors have
      // none.
      if (error.kind == DownloadError::Kind::Http) event.http_status = error.status;
    }
  }
  if (job.sink) job.sink(event);
}

}  // namespace brinkmoor::shell
