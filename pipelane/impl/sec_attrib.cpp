/*
 * Fills a SECURITY_ATTRIBUTES record with its size, no descriptor and no handle inheritance.
 */
#include "pipelane/impl/sec_attrib.h"

namespace pipelane {

CSecAttrib::CSecAttrib() {
  static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
  m_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  m_attributes.lpSecurityDescriptor = nullptr;
  m_attributes.bInheritHandle = FALSE;
}

}  // namespace pipelane
