// Resumable uploads: files that arrive in pieces over several requests, perhaps across restarts,
// and land in the file tree as a file API upload does once the last byte is in.
//
// Each unfinished upload is a record and a data file in one folder (the data directory's
// tmp/uploads). A piece is written to the data file, flushed (fdatasync), and only then is the
// record's offset advanced, so after a crash the recorded offset never counts bytes the disk lost;
// opening the folder cuts each data file back to its recorded offset. Uploads belong to their owner:
// another owner's upload is not found. They expire a setting's time after their creation.
//
// Safe from any thread; one piece at a time per upload (a second one meanwhile is ErrBusy).
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "resource/resource.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::upload {

// Shared errors, recognised with IsEqual. All are client failures.
extern const Error ErrNotFound;  // "Upload not found": unknown, finished, swept, or another owner's
extern const Error ErrExpired;   // "Upload expired" (the upload is removed as it is reported)
extern const Error ErrOffset;    // "Upload-Offset does not match the upload's offset"
extern const Error ErrTooLarge;  // "Upload too large": beyond its length or the owner's byte limit
extern const Error ErrTooMany;   // "Too many open uploads"
extern const Error ErrChecksum;  // "Checksum mismatch": the piece was discarded
extern const Error ErrBusy;      // "Upload busy": another piece of it is being written

struct Record {
  std::string ID;        // 32 lowercase hex digits, random
  std::string Owner;     // the user who made it
  std::string Folder;    // URL path of the target folder, e.g. /v1/file/photos/
  std::string Name;      // the file's name in that folder
  bool Replace = false;  // an existing file of that name is replaced
  std::string Modified;  // the "Tw-Modified" text given at creation (empty: the time of landing)
  std::int64_t Length = 0;
  std::int64_t Offset = 0;  // bytes durably written
  std::string Expires;      // RFC 3339
  std::string Metadata;     // the "Upload-Metadata" header as it came
};
TW_JSON_RECORD(Record, Member("id", &Record::ID), Member("owner", &Record::Owner),
               Member("folder", &Record::Folder), Member("name", &Record::Name),
               Member("replace", &Record::Replace, OmitEmpty),
               Member("modified", &Record::Modified, OmitEmpty), Member("length", &Record::Length),
               Member("offset", &Record::Offset), Member("expires", &Record::Expires),
               Member("metadata", &Record::Metadata, OmitEmpty));

// The settings that bound uploads, read at each use.
struct Limits {
  std::int64_t maxOpen = 0;   // open uploads per owner
  std::int64_t maxBytes = 0;  // declared bytes of one owner's open uploads together
  std::chrono::seconds expireAfter{0};
};
// The limits as the settings UploadMaxOpen, UploadMaxBytes and UploadExpireHours give them.
Limits LimitsFromSettings();

// Digest algorithms a piece may be checked with ("md5", "sha1").
bool IsChecksumAlgorithm(std::string_view name);

// Reads up to `size` bytes; 0 at the end. An error after some bytes (a body cut short) still lets
// the bytes read before it count.
using ReadFn = std::function<Result<std::size_t>(char* data, std::size_t size)>;

// One piece of an upload, as a PATCH carries it.
struct Piece {
  std::int64_t offset = 0;         // where the client says it starts
  std::int64_t declaredSize = -1;  // its announced size; -1 when unknown
  ReadFn read;
  // The piece whole in a temporary file on this file system (a spooled body): renamed to become
  // the data file, or copied in the kernel and removed, instead of read through `read`. A piece
  // refused before that leaves it where it is, for the caller to remove. Empty: use `read`.
  std::string wholeFile;
  std::string checksumAlgorithm;  // empty: none
  std::string checksumDigest;     // the raw digest the client sent
};

// What appending a piece did.
struct Appended {
  Record record;             // with the new offset
  std::optional<Error> cut;  // the error that ended the piece early; its bytes before it are kept
};

class Store {
 public:
  // Opens (making it when missing) the folder of uploads `dir`: reads every record, cuts data files
  // back to their recorded offsets, and removes expired uploads and files that belong to none.
  static Result<std::unique_ptr<Store>> Open(std::string dir,
                                             TimePoint now = std::chrono::system_clock::now());

  // Makes an empty upload from `r` (its Owner, Folder, Name, Replace, Modified, Length, Metadata);
  // gives it with ID, Offset 0 and Expires filled in. Errors: ErrTooMany, ErrTooLarge (past
  // maxBytes with the owner's other uploads).
  Result<Record> Create(Record r, const Limits& limits, TimePoint now = std::chrono::system_clock::now());

  // The upload `id` of `owner`. Errors: ErrNotFound, ErrExpired.
  Result<Record> Get(std::string_view id, std::string_view owner,
                     TimePoint now = std::chrono::system_clock::now());

  // Writes `piece` at the upload's offset, flushes it and advances the offset. Errors: ErrOffset
  // (piece.offset is not the offset), ErrTooLarge (past the length: nothing is kept), ErrChecksum
  // (nothing is kept), ErrBusy, the errors of Get, and disk errors (nothing is kept).
  Result<Appended> Append(std::string_view id, std::string_view owner, const Piece& piece,
                          TimePoint now = std::chrono::system_clock::now());

  // Removes the upload and its data. Errors: those of Get, ErrBusy.
  Status Remove(std::string_view id, std::string_view owner,
                TimePoint now = std::chrono::system_clock::now());

  // The file a finished upload lands as (its folder's URL joined with its name).
  static Result<resource::File> Target(const Record& r);

  // Places the finished upload `id` in the file tree as a file API upload does: a new file owned by
  // the upload's owner (resource::AddFile), or with Replace an existing file's content replaced;
  // the data file is renamed into place and the upload is gone. A client failure ("File already
  // exists", ...) also removes the upload; any other error keeps it, to be landed again. Errors of
  // Get, ErrBusy, and a failure when the upload is not finished.
  Status Land(std::string_view id, std::string_view owner, TimePoint now = std::chrono::system_clock::now());

  // Removes every expired upload; gives how many.
  int Sweep(TimePoint now = std::chrono::system_clock::now());

  // Path of the data file of `id`, for tests.
  std::string DataPath(std::string_view id) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string recordPath(std::string_view id) const;
  Status writeRecord(const Record& r) const;
  void removeFiles(std::string_view id) const;
  // Under mu_: the record of `id` for `owner`, removing it when expired.
  Result<Record*> find(std::string_view id, std::string_view owner, TimePoint now);
  int sweepLocked(TimePoint now);

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
  std::set<std::string, std::less<>> busy_;
};

// The process's store, opened on first use at tmp/uploads of the data directory (the working
// directory); sweeps expired uploads at most once a minute. Errors: the folder cannot be made or read.
Result<Store*> Uploads();

}  // namespace tarnwick::upload
