// Placeholder bodies so that users of the interface link while the engine is being filled in.
#include "base/panic.h"
#include "pagestore/db.h"

namespace tarnwick::pagestore {

// The attribute lets functions with a result end in this call without a return statement.
// Throwing, instead of returning some default, keeps a caller from going on with a made-up result.
[[noreturn]] static void todo() {
  throw Panic("not implemented");
}

// Passes the message on unchanged and does not return. Checks such as the one in Node::childAt()
// depend on that, because the code after them uses the value just found to be bad.
void Invariant(const std::string& message) {
  throw Panic(message);
}
// Differs from Invariant() only in the prefix: "put: zero-length old key" is thrown as "assertion
// failed: put: zero-length old key".
void AssertFailed(const std::string& message) {
  throw Panic("assertion failed: " + message);
}
// Parameters stay unnamed in the bodies that only throw, which avoids warnings about unused ones.
std::uint64_t Fnv1a64(const void*, std::size_t) {
  todo();
}
std::string PageKindName(std::uint16_t) {
  todo();
}
PageRef::LeafElem PageRef::Leaf(std::size_t) const {
  todo();
}
PageRef::BranchElem PageRef::Branch(std::size_t) const {
  todo();
}
std::size_t PageRef::Used() const {
  todo();
}
BucketRecord DecodeBucketRecord(const void*) {
  todo();
}
void EncodeBucketRecord(void*, const BucketRecord&) {
  todo();
}
Meta Meta::Decode(const void*) {
  todo();
}
void Meta::Encode(void*) const {
  todo();
}
std::uint64_t Meta::Sum() const {
  todo();
}
std::string_view Meta::Validate() const {
  todo();
}
void WriteMetaPage(std::uint8_t*, Meta) {
  todo();
}
void EncodeFreelist(std::uint8_t*, std::size_t, const std::vector<Pgid>&) {
  todo();
}
std::vector<Pgid> DecodeFreelist(PageRef) {
  todo();
}
std::vector<std::uint8_t> NewFileImage(std::uint32_t) {
  todo();
}
std::shared_ptr<FileOps> SystemFileOps() {
  todo();
}
TxStats& TxStats::operator+=(const TxStats&) {
  todo();
}
void BucketStats::Add(const BucketStats&) {
  todo();
}

// The empty definitions complete the two types. They must stand before the defaulted constructors
// and destructors below, since a smart pointer can destroy its object only where the type is
// complete.
struct DB::Impl {};
struct Arena {};
DB::DB() = default;
DB::~DB() = default;
Result<std::unique_ptr<DB>> DB::Open(const std::string&, mode_t, const Options&) {
  todo();
}
const std::string& DB::Path() const {
  todo();
}
std::string DB::String() const {
  todo();
}
// The return type is looked up outside the class and so names the struct, even though the member
// function has the same name.
Info DB::Info() const {
  todo();
}
Status DB::Close() {
  todo();
}
Result<std::unique_ptr<Tx>> DB::Begin(bool) {
  todo();
}
Status DB::Update(const TxFunc&) {
  todo();
}
Status DB::View(const TxFunc&) {
  todo();
}
Status DB::Batch(TxFunc) {
  todo();
}
Stats DB::Stats() const {
  todo();
}

Tx::~Tx() = default;
std::int64_t Tx::Size() const {
  todo();
}
Cursor Tx::Cursor() {
  todo();
}
Bucket* Tx::Bucket(std::string_view) {
  todo();
}
Result<Bucket*> Tx::CreateBucket(std::string_view) {
  todo();
}
Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view) {
  todo();
}
Status Tx::DeleteBucket(std::string_view) {
  todo();
}
// Inside Tx the plain name Bucket means the member function, hence the qualified type in the
// parameter.
Status Tx::ForEach(const std::function<Status(std::string_view, pagestore::Bucket*)>&) {
  todo();
}
void Tx::OnCommit(std::function<void()>) {
  todo();
}
Status Tx::Commit() {
  todo();
}
Status Tx::Rollback() {
  todo();
}
std::vector<Error> Tx::Check() {
  todo();
}
Result<std::uint64_t> Tx::WriteTo(const Writer&) {
  todo();
}
Status Tx::Copy(const Writer&) {
  todo();
}
Status Tx::CopyFile(const std::string&, mode_t) {
  todo();
}
// Has room for three outcomes: an error, no such page, or the page's details.
Result<std::optional<PageInfo>> Tx::Page(Pgid) {
  todo();
}

// Keeps a plain pointer to the transaction, which must therefore outlive the bucket.
Bucket::Bucket(pagestore::Tx* tx, BucketRecord record) : bucket_(record), tx_(tx) {}
Bucket::~Bucket() = default;
bool Bucket::Writable() const {
  todo();
}
Cursor Bucket::Cursor() {
  todo();
}
Bucket* Bucket::NestedBucket(std::string_view) {
  todo();
}
Result<Bucket*> Bucket::CreateBucket(std::string_view) {
  todo();
}
Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view) {
  todo();
}
Status Bucket::DeleteBucket(std::string_view) {
  todo();
}
std::string_view Bucket::Get(std::string_view) {
  todo();
}
Status Bucket::Put(std::string_view, std::string_view) {
  todo();
}
Status Bucket::Delete(std::string_view) {
  todo();
}
Result<std::uint64_t> Bucket::NextSequence() {
  todo();
}
Status Bucket::ForEach(const std::function<Status(std::string_view, std::string_view)>&) {
  todo();
}
BucketStats Bucket::Stats() {
  todo();
}

// Only stores the bucket pointer, so making a cursor succeeds here, while moving it throws.
Cursor::Cursor(pagestore::Bucket* bucket) : bucket_(bucket) {}
KeyValue Cursor::First() {
  todo();
}
KeyValue Cursor::Last() {
  todo();
}
KeyValue Cursor::Next() {
  todo();
}
KeyValue Cursor::Prev() {
  todo();
}
KeyValue Cursor::Seek(std::string_view) {
  todo();
}
Status Cursor::Delete() {
  todo();
}

}  // namespace tarnwick::pagestore
