// The errors of a lifetime singleton's slot.
#pragma once

#include "framework/core/exceptions.h"

namespace kvn::lifetime {

// The singleton was destroyed by the exit sequence.
class object_already_destroyed : public exceptions::error {
 public:
  object_already_destroyed() : error(-1, "Object was already destroyed") {}
};

// Creating the singleton failed; it is never tried again.
class object_creation_error : public exceptions::error {
 public:
  object_creation_error() : error(-1, "Object creation failed") {}
};

}  // namespace kvn::lifetime
