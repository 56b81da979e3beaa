#include "framework/client_places.h"

#include <utility>

CClientPlaces::CClientPlaces() : m_counts(std::make_shared<Counts>()) {}

ClientPlaceOutcome CClientPlaces::Take(DWORD address, DWORD perClient, DWORD perService,
                                       CClientPlace& place) {
  place = CClientPlace();  // a place it held goes back first
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  if (perService != 0 && m_counts->total >= perService) return kPlaceServiceFull;
  DWORD& held = m_counts->byAddress[address];
  if (perClient != 0 && held >= perClient) return kPlaceClientFull;
  ++held;
  ++m_counts->total;
  place.m_counts = m_counts;
  place.m_address = address;
  return kPlaceTaken;
}

DWORD CClientPlaces::CountOf(DWORD address) const {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  const auto it = m_counts->byAddress.find(address);
  return it != m_counts->byAddress.end() ? it->second : 0;
}

DWORD CClientPlaces::Total() const {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  return m_counts->total;
}

CClientPlace::CClientPlace(CClientPlace&& other) noexcept
    : m_counts(std::move(other.m_counts)), m_address(other.m_address) {}

CClientPlace& CClientPlace::operator=(CClientPlace&& other) noexcept {
  if (this != &other) {
    GiveBack();
    m_counts = std::move(other.m_counts);
    m_address = other.m_address;
  }
  return *this;
}

CClientPlace::~CClientPlace() { GiveBack(); }

void CClientPlace::GiveBack() {
  if (m_counts == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_counts->mutex);
    auto it = m_counts->byAddress.find(m_address);
    if (it != m_counts->byAddress.end() && --it->second == 0) m_counts->byAddress.erase(it);
    --m_counts->total;
  }
  m_counts.reset();
}
