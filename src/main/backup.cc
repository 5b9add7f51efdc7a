// `morvelin-host backup FILE`: finds the record store the way the host
// would and copies it while the host may be running.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "main/commands.h"
#include "status/status.h"
#include "store/store.h"

namespace morvelin {

int backupCommand(const std::string& target) {
  if (target.empty()) {
    std::fprintf(stderr, "Usage: morvelin-host backup FILE\n");
    return 2;
  }
  // The service's file first, as systemd hands it to the host before the
  // host reads its own `.env` files; the environment wins over all of them.
  loadDotEnv(kServiceSettings);
  loadDotEnvFiles();
  const StorePlace place = storePlace();
  const auto copied = BackupStore(place.DB, target);
  if (!copied) {
    std::fprintf(stderr, "Can't back up the record in %s to %s: %s.\n", place.DB.c_str(),
                 target.c_str(), copied.error().c_str());
    return 1;
  }
  std::printf("Backed up %lld records from %s to %s (fingerprint %s).\n",
              static_cast<long long>(copied->Count), place.DB.c_str(), target.c_str(),
              copied->Hash.c_str());
  return 0;
}

}  // namespace morvelin
