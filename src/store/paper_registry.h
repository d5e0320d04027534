// The paper-account registry: one paper connector per connection id, each over its own account
// file in the paper folder, handed to the connector factory through Provider().
//
// A connector is made at the first Get of its id and kept for the life of the process (the
// testnet flag of that first Get stays). Its account file is read then; a missing file gives a
// fresh account and writes nothing until the first change. A file that exists but cannot be
// loaded (damaged, unreadable, or written by a newer version) is never silently replaced: it is
// moved aside (to its name followed by ".corrupt." and a time stamp), the loss is logged as a
// whole sentence, and a fresh account begins. When it cannot even be moved aside, the fresh
// account refuses to save (and so to trade) until it can, rather than write over it.
//
// Every connector gets the registry's mark source (SetMarkSource), also those made earlier.
// Two connection ids whose file names come out the same share one connector, so that two
// writers never overwrite each other's account.
//
// Thread-safety: one mutex guards the connectors and the mark source, held for the whole of a
// Get (file read included); a connector's own locks may be taken under it, never the reverse.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "broker/connector.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"

namespace zelvor::store {

class PaperRegistry : public std::enable_shared_from_this<PaperRegistry> {
 public:
  explicit PaperRegistry(std::string dir) : dir_(std::move(dir)) {}
  PaperRegistry(const PaperRegistry&) = delete;
  PaperRegistry& operator=(const PaperRegistry&) = delete;

  const std::string& Dir() const { return dir_; }

  // Installs the mark source on the registry and on every connector made so far.
  void SetMarkSource(MarkSourceFunc source);

  // The connector of a connection id; never fails (see the file comment for a file that does
  // not load).
  std::shared_ptr<PaperConnector> Get(const std::string& connection_id, bool testnet);

  // The factory's paper provider over Get. The registry must be owned by a shared_ptr (see
  // NewPaperRegistry); the provider keeps it alive.
  broker::PaperConnectorProvider Provider();

 private:
  const std::string dir_;
  std::mutex mu_;                                                  // guards the three fields below
  std::map<std::string, std::shared_ptr<PaperConnector>> conns_;   // by connection id
  std::map<std::string, std::shared_ptr<PaperConnector>> byPath_;  // by account file
  MarkSourceFunc markSource_;
};

// A registry over the paper folder dir with no connectors and no mark source.
std::shared_ptr<PaperRegistry> NewPaperRegistry(std::string dir);

}  // namespace zelvor::store
