// The host side of the module interface: the eighteen host functions handed to mod_init.
#pragma once

#include "modules/quorvel_module.h"

class FArray;
class FLoadModule;
class FObject;

// The host functions in the order mod_init receives them.
struct FModuleHostFunctions {
    qv_set_log_hook set_log_hook;
    qv_clear_log_hook clear_log_hook;
    qv_report_state report_state;
    qv_last_error last_error;
    qv_get_config_value get_config_value;
    qv_get_arguments get_arguments;
    qv_create_timer create_timer;
    qv_start_timer start_timer;
    qv_stop_timer stop_timer;
    qv_destroy_timer destroy_timer;
    qv_add_fd_for_read add_fd_for_read;
    qv_add_fd_for_write add_fd_for_write;
    qv_remove_fd remove_fd;
    qv_add_notification_observer add_notification_observer;
    qv_remove_notification_observer remove_notification_observer;
    qv_post_notification post_notification;
    qv_request_server_exit request_server_exit;
    qv_get_application_status get_application_status;
};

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
