/*
 * Keeps per-address and total place counts in one Counts shared by CClientPlaces and every place
 * it hands out, all guarded by its mutex; Take raises both counts and ties the place to them, and
 * GiveBack lowers them when the place is destroyed or assigned over.
 */
#include "framework/client_places.h"

#include <utility>

CClientPlaces::CClientPlaces() : counts_(std::make_shared<Counts>()) {}

ClientPlaceOutcome CClientPlaces::Take(DWORD address, DWORD perClient, DWORD perService,
                                       CClientPlace& place) {
  // This runs before the lock is taken because the move assignment calls GiveBack, which locks the
  // same mutex.
  place = CClientPlace();  // a place it held goes back first
  std::lock_guard<std::mutex> lock(counts_->mutex);
  // The service limit is checked before the lookup, so a refusal for the service adds no entry to
  // byAddress.
  if (perService != 0 && counts_->total >= perService) return kPlaceServiceFull;
  DWORD& held = counts_->byAddress[address];
  // With perClient 2, an address that already holds 2 places is refused and its count stays 2.
  if (perClient != 0 && held >= perClient) return kPlaceClientFull;
  ++held;
  ++counts_->total;
  place.counts_ = counts_;
  place.address_ = address;
  return kPlaceTaken;
}

DWORD CClientPlaces::CountOf(DWORD address) const {
  std::lock_guard<std::mutex> lock(counts_->mutex);
  const auto it = counts_->byAddress.find(address);
  return it != counts_->byAddress.end() ? it->second : 0;
}

DWORD CClientPlaces::Total() const {
  std::lock_guard<std::mutex> lock(counts_->mutex);
  return counts_->total;
}

CClientPlace::CClientPlace(CClientPlace&& other) noexcept
    : counts_(std::move(other.counts_)), address_(other.address_) {}

CClientPlace& CClientPlace::operator=(CClientPlace&& other) noexcept {
  if (this != &other) {
    GiveBack();
    counts_ = std::move(other.counts_);
    address_ = other.address_;
  }
  return *this;
}

CClientPlace::~CClientPlace() { GiveBack(); }

void CClientPlace::GiveBack() {
  if (counts_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    auto it = counts_->byAddress.find(address_);
    // An address whose count falls to zero is erased, so byAddress holds only addresses that have
    // places.
    if (it != counts_->byAddress.end() && --it->second == 0) counts_->byAddress.erase(it);
    --counts_->total;
  }
  counts_.reset();
}
