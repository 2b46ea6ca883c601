// The writer a connection gives its handler: it keeps the whole reply (memory up to a bound, the
// rest in an unlinked temporary file, files from SendFile as open descriptors) so that the handler
// never waits on the client; the connection sends it once the handler has returned.
#pragma once

#include "http/body.h"
#include "http/framing.h"
#include "http/response.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::http::detail {

// An open file descriptor, closed with the last holder.
class FileRef {
 public:
  explicit FileRef(int fd) : fd_(fd) {}
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  ~FileRef();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One piece of a reply body: bytes in memory, or `length` bytes of a file from `offset`.
struct Segment {
  std::string bytes;
  // Declared before `file`, so ended after it: the keeper may be the last user of what holds the file.
  std::shared_ptr<const void> keeper;  // keeps the file's bytes as they are until they are sent
  std::shared_ptr<FileRef> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A reply ready to send.
struct PendingReply {
  std::string head;
  std::vector<Segment> body;  // empty when no body is sent
  bool keep_alive = false;
  std::chrono::milliseconds delay{0};
  BudgetHold memory;  // what `body` holds of the server's memory budget
};

// Memory a connection keeps from one reply for the next, emptied: the head's string, the first
// in-memory piece of the body, the list of pieces and the header's list of fields. Only small
// pieces are kept, so that an idle connection holds a few KiB at most.
struct ReplyRoom {
  static constexpr std::size_t kMostKept = 4 << 10;
  std::string head;
  std::string bytes;
  std::vector<Segment> body;
  http::Header header;
  // Keeps what of `reply` fits the bounds, once it has been sent.
  void TakeBack(PendingReply& reply);
};

class ConnWriter : public ResponseWriter {
 public:
  // Replies beyond this many bytes in memory (or beyond the server's budget) go to a temporary file.
  static constexpr std::size_t kMemoryBound = 256 << 10;
  // Header fields a reply usually has (type, cache rule, a token or a validator...): room made once.
  static constexpr std::size_t kUsualFields = 6;
  // Room the first in-memory piece of a body gets, so that a few small writes do not regrow it.
  static constexpr std::size_t kFirstPieceRoom = 256;

  // `room`, when given, lends the writer its memory and outlives it; the reply gives it back
  // through ReplyRoom::TakeBack.
  ConnWriter(bool head_request, bool http11, bool keep_alive, const std::string& temp_dir,
             MemoryBudget* budget = nullptr, ReplyRoom* room = nullptr)
      : head_request_(head_request),
        http11_(http11),
        keep_alive_(keep_alive),
        temp_dir_(temp_dir),
        memory_(budget),
        room_(room) {
    if (room_) {
      header_ = std::move(room_->header);
      body_ = std::move(room_->body);
    }
    header_.Reserve(kUsualFields);
  }

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  // Takes a duplicate of `fd` for the connection to send; any writer can, over plain or TLS.
  std::optional<Status> SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                                 std::shared_ptr<const void> keeper = {}) override;
  void DelayReply(std::chrono::milliseconds delay) override;

  // Frames the reply after the handler returned. `date` is the "Date" value to add.
  PendingReply Finish(std::string_view date);

 private:
  void Commit(std::string_view first);
  Status CheckBody(std::uint64_t length);
  Status Keep(std::string_view data);

  http::Header header_;
  std::vector<Segment> body_;
  std::shared_ptr<FileRef> spool_;  // the temporary file of this reply, once memory is full
  std::uint64_t spool_size_ = 0;
  std::size_t in_memory_ = 0;
  std::optional<tarnwick::Error> failed_;
  int status_ = 200;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool head_request_;
  bool http11_;
  bool keep_alive_;
  const std::string& temp_dir_;
  std::chrono::milliseconds delay_{0};
  BudgetHold memory_;
  ReplyRoom* room_;
};

}  // namespace tarnwick::http::detail
