#pragma once
// The reference Store as the scenarios use it: filled from an Inventory,
// told when to fail, and read back as one line per call.
#include <memory>
#include <string>
#include <vector>


namespace zelnar::e2e {

struct Inventory;
struct StoreFailure;

class StorePeer {
 public:
  StorePeer();
  ~StorePeer();
  StorePeer(const StorePeer&) = delete;
  StorePeer& operator=(const StorePeer&) = delete;

  bool start(std::string* why);
  int port() const;
  void load(const Inventory& inventory);
  void fail(const StoreFailure& failure);
  // "Method <request in libprotobuf's short text form>", one per call, in order.
  std::vector<std::string> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnar::e2e
