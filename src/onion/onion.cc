#include "onion/onion.h"

namespace morvelin {

void Onion::Run(const StopSignal& stop) {
  if (cfg_.Tor == "off") state_.set("off");
}

}  // namespace morvelin
