// The host side of the module interface: the eighteen host functions handed to mod_init.
#pragma once

#include "modules/quorvel_module.h"

class FArray;
class FLoadModule;
class FObject;

// The host functions in the order mod_init receives them.
typedef qv_host_functions FModuleHostFunctions;

// The table, filled once.
const FModuleHostFunctions& moduleHostFunctions();

// Index of the very object in the array, compared by address only (never by isEqual), or -1: a
// pointer handed over by a module is never used before it is found this way.
int indexOfIdentical(FArray* array, const void* object);

// The module behind a handle; records "Invalid handle" as the host's last error when there is none.
FLoadModule* moduleForHandleChecked(void* handle);

// The descriptor host functions, which live beside the descriptor wrappers.
int hostAddFdForRead(void* handle, int fd, void* userdata, qv_fd_callback callback);
int hostAddFdForWrite(void* handle, int fd, void* userdata, qv_fd_callback callback);
int hostRemoveFd(void* handle, int fd);

// Hands a ready descriptor wrapper of the module to the module's callback.
void moduleDeliverDescriptor(FLoadModule* module, FObject* socket);
// Stops watching every descriptor the module registered (never closes them).
void moduleForgetDescriptors(FLoadModule* module);
