/*
 * Reads a ZNP request's five header fields from a CBinaryMessage and writes the answer's fields
 * back in wire order, using the message's typed getters and putters.
 */
#include "netsvc/znp/znp_request.h"

bool CZNPRequest::Read(CBinaryMessage& message) {
  ClientAddress = message.GetDWORD();
  ClientPort = message.GetWORD();
  TOS = message.GetWORD();
  ServiceCode = message.GetDWORD();
  Version = message.GetDWORD();
  // Each read moves the position on, so a short payload is caught once at the end by the
  // read-past-end flag rather than after every field.
  return !message.IsReadPastEnd();
}

bool CZNPRequest::WriteAnswer(CBinaryMessage& message, DWORD engineAddress, WORD servicePort,
                              BYTE priority, const std::string& computerName,
                              const std::string& serviceName) const {
  // The && chain stops at the first put that fails, and the later fields are not written.
  return message.PutDWORD(ServiceCode) && message.PutDWORD(Version) &&
         message.PutDWORD(engineAddress) && message.PutWORD(servicePort) &&
         message.PutBYTE(priority) && message.PutString(computerName) &&
         message.PutString(serviceName);
}
