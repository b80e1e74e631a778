// The security attributes that Pipelane gives its pipes, the log mutex and the
// brand-information mapping.
#pragma once

#include "platform/base/win_types.h"

namespace pipelane {

// Holds a SECURITY_ATTRIBUTES record without inheritance and with the default
// descriptor: the layer lets every process of the machine open the pipes, and keeps
// named objects writable only by the account that created them.
class CSecAttrib {
 public:
  CSecAttrib();
  virtual ~CSecAttrib() = default;
  CSecAttrib(const CSecAttrib&) = delete;
  CSecAttrib& operator=(const CSecAttrib&) = delete;

  LPSECURITY_ATTRIBUTES SecurityAttributes() { return &m_attributes; }

 private:
  SECURITY_ATTRIBUTES m_attributes;
};

}  // namespace pipelane
