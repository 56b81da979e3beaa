// CHostPort: the target of a port mapping, a host name or dotted address and a port.
//
// Serialized form: Host (text), Port (DWORD). Registry form: the string "Host" and the DWORD
// "Port" in the key its owner names.
#pragma once

#include <string>

#include "framework/serializable.h"

class CHostPort : public CObject {
  DECLARE_SERIAL(CHostPort)

 public:
  CHostPort() = default;
  CHostPort(std::string host, DWORD port) : Host(std::move(host)), Port(port) {}

  void Serialize(CArchive& ar) override;
  // Writes "Host" and "Port" under keyPath of the product key.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Reads them, with an empty host and port 0 for missing values.
  virtual void LoadFromRegistry(const std::string& keyPath);

  bool operator==(const CHostPort& other) const {
    return Host == other.Host && Port == other.Port;
  }

  std::string Host;
  DWORD Port = 0;
};
