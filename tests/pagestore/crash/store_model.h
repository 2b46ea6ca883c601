// Applying a workload's operations to a page-store file, and reading a file back as a model.
#pragma once

#include <string>

#include "pagestore/crash/workload.h"
#include "pagestore/db.h"

namespace tarnwick::pagestore::crash {

// The bucket at `path`, or null when some bucket on the way is missing.
inline Bucket* Resolve(Tx& tx, const BucketPath& path) {
  if (path.empty()) return nullptr;
  Bucket* b = tx.Bucket(path[0]);
  for (std::size_t i = 1; b != nullptr && i < path.size(); ++i) b = b->NestedBucket(path[i]);
  return b;
}

inline Status Apply(Tx& tx, const Op& op) {
  if (op.kind == Op::kPut || op.kind == Op::kDelete) {
    Bucket* b = Resolve(tx, op.bucket);
    if (b == nullptr) return Error("missing bucket for a key");
    return op.kind == Op::kPut ? b->Put(op.key, op.value) : b->Delete(op.key);
  }
  BucketPath parent_path(op.bucket.begin(), op.bucket.end() - 1);
  const std::string& name = op.bucket.back();
  if (op.kind == Op::kCreateBucket) {
    auto created = parent_path.empty() ? tx.CreateBucketIfNotExists(name) : [&]() -> Result<Bucket*> {
      Bucket* parent = Resolve(tx, parent_path);
      if (parent == nullptr) return Error("missing parent bucket");
      return parent->CreateBucketIfNotExists(name);
    }();
    if (!created) return created.error();
    return Ok();
  }
  if (parent_path.empty()) return tx.DeleteBucket(name);
  Bucket* parent = Resolve(tx, parent_path);
  if (parent == nullptr) return Error("missing parent bucket");
  return parent->DeleteBucket(name);
}

// Reads bucket `b` at `path` and everything below it into `model`.
inline Status ReadBucket(Bucket& b, const BucketPath& path, Model& model) {
  auto& keys = model[path];
  return b.ForEach([&](std::string_view k, std::string_view v) -> Status {
    if (v.data() != nullptr) {
      keys.emplace(k, v);
      return Ok();
    }
    Bucket* nested = b.NestedBucket(k);
    if (nested == nullptr) return Error("a nested bucket that does not open: " + std::string(k));
    BucketPath below = path;
    below.emplace_back(k);
    return ReadBucket(*nested, below, model);
  });
}

// Every top-level bucket but `skip` with everything in it.
inline Result<Model> ReadModel(Tx& tx, std::string_view skip) {
  Model model;
  Status s = tx.ForEach([&](std::string_view name, Bucket* b) -> Status {
    if (name == skip) return Ok();
    if (b == nullptr) return Error("a plain key at the top level: " + std::string(name));
    return ReadBucket(*b, {std::string(name)}, model);
  });
  if (!s) return s.error();
  return model;
}

// The first difference between two models, or empty when they are equal.
inline std::string Difference(const Model& want, const Model& got) {
  auto name = [](const BucketPath& p) {
    std::string s;
    for (const auto& part : p) s += "/" + part;
    return s;
  };
  for (const auto& [path, keys] : want) {
    auto it = got.find(path);
    if (it == got.end()) return "missing bucket " + name(path);
    for (const auto& [k, v] : keys) {
      auto kv = it->second.find(k);
      if (kv == it->second.end()) return "missing key " + name(path) + " " + k;
      if (kv->second != v) return "wrong value of " + name(path) + " " + k;
    }
    for (const auto& [k, v] : it->second)
      if (!keys.count(k)) return "extra key " + name(path) + " " + k;
  }
  for (const auto& [path, keys] : got)
    if (!want.count(path)) return "extra bucket " + name(path);
  return {};
}

}  // namespace tarnwick::pagestore::crash
