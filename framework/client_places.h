// CClientPlaces: the live sessions of one service by client address, so that no one address
// (and, where a service bounds it, no flood) takes them all. A new session takes a place for its
// client's address (Take), refused when the address, or the service, holds its limit already,
// and holds it for as long as the session lives: its CClientPlace gives the place back when it
// is destroyed. The counts are shared by the service and the places it handed out, so a place
// may outlive its service (a TCP session runs on after its service is deleted).
//
//   CClientPlace place;
//   if (Clients.Take(address, MaxSessionsPerClient, 0, place) != kPlaceTaken) refuse();
//   session.m_ClientPlace = std::move(place);
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win_types.h"

// What Take made of the request.
enum ClientPlaceOutcome {
  kPlaceTaken = 0,
  kPlaceClientFull,   // the address holds its limit of places
  kPlaceServiceFull,  // the service holds its limit of places
};

class CClientPlace;

class CClientPlaces {
 public:
  CClientPlaces();

  // A place for the address, into place, when the address holds fewer than perClient places
  // and the service fewer than perService (0: that limit is lifted); else place stays empty.
  ClientPlaceOutcome Take(DWORD address, DWORD perClient, DWORD perService, CClientPlace& place);
  // The places the address holds now.
  DWORD CountOf(DWORD address) const;
  // The places held now, by every address.
  DWORD Total() const;

  struct Counts {
    mutable std::mutex mutex;
    std::unordered_map<DWORD, DWORD> byAddress;
    DWORD total = 0;
  };

 private:
  std::shared_ptr<Counts> counts_;
};

// One place of one address, given back when the object is destroyed or assigned over. Empty
// when default-made or moved from.
class CClientPlace {
 public:
  CClientPlace() = default;
  CClientPlace(CClientPlace&& other) noexcept;
  CClientPlace& operator=(CClientPlace&& other) noexcept;
  CClientPlace(const CClientPlace&) = delete;
  CClientPlace& operator=(const CClientPlace&) = delete;
  ~CClientPlace();

  explicit operator bool() const { return counts_ != nullptr; }

 private:
  friend class CClientPlaces;
  void GiveBack();

  std::shared_ptr<CClientPlaces::Counts> counts_;
  DWORD address_ = 0;
};
