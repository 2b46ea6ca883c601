/*
 * Collects a handler's reply and turns it into a PendingReply for sending. The status can be set
 * until the reply is committed, which the first Write or Flush does, or Finish at the latest;
 * SendFile does so when it accepts the file. Body pieces line up in body_ as segments: bytes in
 * memory, stretches of one spool file, or ranges of files being sent. Finish frames the head from
 * the status, fields and byte counts and moves the parts out, so it comes last. ReplyRoom recovers
 * buffers from a reply for reuse.
 */
#include "http/conn_writer.h"

#include "base/fileio.h"
#include "http/body.h"
#include "http/detail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tarnwick::http::detail {

FileRef::~FileRef() {
  ::close(fd_);
}

// Only records the status, and the first call wins; the header fields are not read until Commit.
void ConnWriter::WriteHeader(int status) {
  if (wrote_header_ || committed_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  wrote_header_ = true;
}

void ConnWriter::Commit(std::string_view first) {
  committed_ = true;
  // One pass over the fields for the declared length and whether the type is settled.
  std::string_view cl;
  bool has_length = false;
  bool typed = false;
  for (const auto& [name, value] : header_.Fields()) {
    if (!has_length && EqualFold(name, "Content-Length")) {
      cl = value;
      has_length = true;
    } else if (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Encoding")) {
      typed = true;
    }
  }
  // The whole value must be a number: 12 sets declared_, while 12x, -5 or an overflowing number
  // leaves it as it was.
  if (!cl.empty()) {
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_ = n;
  }
  if (!typed) CompleteHeader(header_, status_, first);  // may add a field: `cl` is not used after
}

Status ConnWriter::CheckBody(std::uint64_t length) {
  if (failed_) return *failed_;
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
  // With 10 declared and 8 written, 3 more bytes are refused. This error is not kept in failed_
  // and written_ stays 8, so 2 bytes may still follow.
  if (declared_ >= 0 &&
      static_cast<std::uint64_t>(written_) + length > static_cast<std::uint64_t>(declared_)) {
    return tarnwick::Error("http: wrote more than the declared Content-Length");
  }
  return Ok();
}

// Appends `data` to the kept body: memory while under the bound, else the spool file.
Status ConnWriter::Keep(std::string_view data) {
  // Once there is a spool file, later writes go to it, however small. TryTake is tested last
  // because success claims the bytes.
  if (!spool_ && in_memory_ + data.size() <= kMemoryBound &&
      memory_.TryTake(static_cast<std::int64_t>(data.size()))) {
    // Bytes may join the last piece only if it is in memory; after a file, a new piece keeps the
    // order.
    if (body_.empty() || body_.back().file) {
      auto& piece = body_.emplace_back();
      if (room_) piece.bytes = std::move(room_->bytes);
      // A body written in a few small pieces (a JSON reply's frame around its data) grows once.
      piece.bytes.reserve(std::max(data.size(), kFirstPieceRoom));
    }
    body_.back().bytes.append(data);
    in_memory_ += data.size();
    return Ok();
  }
  if (!spool_) {
    std::string unused;
    // The file has no name left, so it vanishes when the last holder of its FileRef lets go.
    auto fd = MakeTempFile(temp_dir_, false, unused);
    if (!fd) return fd.error();
    spool_ = std::make_shared<FileRef>(*fd);
  }
  if (Status s = WriteAll(spool_->fd(), data, "write reply to temporary file"); !s) return s;
  // The last segment grows only if it ends where the spool does. After 100 spooled bytes, a
  // SendFile and 50 more, the 50 form a new segment at offset 100, behind the sent file.
  if (body_.empty() || body_.back().file != spool_ ||
      body_.back().offset + body_.back().length != spool_size_) {
    body_.push_back(Segment{.file = spool_, .offset = spool_size_});
  }
  body_.back().length += data.size();
  spool_size_ += data.size();
  return Ok();
}

Status ConnWriter::Write(std::string_view data) {
  if (!committed_) Commit(data);
  TW_TRY(CheckBody(data.size()));
  // For HEAD the bytes are counted but not kept, so Finish can still pass their length to
  // FrameReply.
  if (!head_request_ && !data.empty()) {
    if (Status s = Keep(data); !s) {
      // The body now has a gap, so the error is kept: CheckBody refuses further writes and Finish
      // drops keep-alive.
      failed_ = s.error();
      return s;
    }
  }
  written_ += static_cast<std::int64_t>(data.size());
  return Ok();
}

Status ConnWriter::Flush() {
  if (!committed_) Commit({});
  if (failed_) return *failed_;
  return Ok();
}

std::optional<Status> ConnWriter::SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                                           std::shared_ptr<const void> keeper) {
  if (!committed_) {
    // Completing the header may need the first bytes, which are not at hand here. Returning before
    // Commit leaves that to the caller's first Write.
    if (!header_.Has("Content-Type") && !header_.Has("Content-Encoding")) return std::nullopt;
    Commit({});
  }
  TW_TRY(CheckBody(length));
  if (head_request_ || length == 0) {
    written_ += static_cast<std::int64_t>(length);
    return Ok();
  }
  // A descriptor of its own lets the reply outlast the caller's `fd`. On failure written_ is still
  // unchanged, so bytes the caller then writes are counted once.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;  // out of descriptors: the caller copies the bytes instead
  written_ += static_cast<std::int64_t>(length);
  body_.push_back(Segment{.keeper = std::move(keeper),
                          .file = std::make_shared<FileRef>(copy),
                          .offset = offset,
                          .length = length});
  return Ok();
}

void ConnWriter::DelayReply(std::chrono::milliseconds delay) {
  // Delays do not add up: 100 ms and then 50 ms stay 100 ms.
  delay_ = std::max(delay_, delay);
}

void ReplyRoom::TakeBack(PendingReply& reply) {
  // The cap keeps one large reply from pinning its memory in the room.
  if (reply.head.capacity() <= kMostKept) {
    head = std::move(reply.head);
    head.clear();
  }
  for (Segment& segment : reply.body) {
    // Leaves the room with the largest buffer within the cap, its own or one of the reply's.
    if (!segment.file && segment.bytes.capacity() <= kMostKept &&
        segment.bytes.capacity() > bytes.capacity()) {
      bytes = std::move(segment.bytes);
      bytes.clear();
    }
  }
  if (reply.body.capacity() <= 4) {
    reply.body.clear();  // its files are let go now
    body = std::move(reply.body);
  }
}

PendingReply ConnWriter::Finish(std::string_view date) {
  if (!committed_) Commit({});
  // Framing comes first because it reads header_, which is emptied below for reuse.
  Frame frame = FrameReply({.status = status_,
                            .header = &header_,
                            .head_request = head_request_,
                            .http11 = http11_,
                            .keep_alive = keep_alive_ && !failed_,
                            .declared = declared_,
                            .written = written_,
                            .date = date},
                           room_ ? std::move(room_->head) : std::string());
  if (room_) {
    header_.Truncate(0);
    room_->header = std::move(header_);
  }
  PendingReply out;
  out.head = std::move(frame.head);
  if (frame.send_body) out.body = std::move(body_);
  out.keep_alive = frame.keep_alive;
  out.delay = delay_;
  // The claim on the memory budget goes along with the reply, so its bytes stay counted after this
  // writer is gone.
  out.memory = std::move(memory_);
  return out;
}

}  // namespace tarnwick::http::detail
