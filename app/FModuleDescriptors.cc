// Descriptors registered by modules.
#include "app/FLoadModule.h"
#include "app/FModuleInterface.h"
#include "foundation/FString.h"

// Refuses each request: a known handle gets the error recorded on its module and QV_ERR_INVALID_FD
// back, an unknown one gets QV_ERR_INVALID_HANDLE. Callback and user pointer are ignored.
int hostAddFdForRead(void* handle, int fd, void*, qv_fd_callback) {
    FLoadModule* module = moduleForHandleChecked(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    module->recordError(QV_ERR_INVALID_FD, "%s : add_fd_for_read fd %d in %s", "Invalid file descriptor", fd,
                        FString::cString(module->name()));
    return QV_ERR_INVALID_FD;
}

int hostAddFdForWrite(void* handle, int fd, void*, qv_fd_callback) {
    FLoadModule* module = moduleForHandleChecked(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    module->recordError(QV_ERR_INVALID_FD, "%s : add_fd_for_write fd %d in %s", "Invalid file descriptor", fd,
                        FString::cString(module->name()));
    return QV_ERR_INVALID_FD;
}

// Nothing is registered by the two functions above, so there is no descriptor to remove and the
// answer is an error for any number.
int hostRemoveFd(void* handle, int fd) {
    FLoadModule* module = moduleForHandleChecked(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    module->recordError(QV_ERR_INVALID_FD, "%s : remove fd %d in %s", "Invalid file descriptor", fd,
                        FString::cString(module->name()));
    return QV_ERR_INVALID_FD;
}

// Does nothing, as no wrapper exists that could become ready.
void moduleDeliverDescriptor(FLoadModule*, FObject*) {}

void moduleForgetDescriptors(FLoadModule*) {}
