/*
 * The contract between the Quorvel daemon and its loadable modules.
 *
 * A module is a shared object named in the setting "loadModules" (names separated by ";") or on
 * the command line with -loadModules; the name goes to dlopen unchanged, so give a path
 * ("/opt/quorvel/quorvel_status.so" or "./quorvel_status.so"). The daemon resolves the five entry
 * points below, calls mod_init once with its handle and the eighteen host functions, then
 * mod_start; at shutdown mod_stop, and mod_shutdown before it unloads the module.
 *
 * Everything runs on the daemon's single thread: host functions may only be called from inside an
 * entry point or a callback, and callbacks must return promptly. Texts the host returns stay valid
 * until control goes back to the daemon's event loop; copy what you keep.
 */
#ifndef QUORVEL_MODULE_H
#define QUORVEL_MODULE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module states a module reports with report_state (the host itself uses 0 after mod_init and -1 once unloaded). */
enum {
    QV_MODULE_STOPPED = 1,       /* the module has stopped after mod_stop */
    QV_MODULE_STOP_PENDING = 2,  /* mod_stop accepted, stopping under way */
    QV_MODULE_STARTED = 3,       /* the module has started after mod_start */
    QV_MODULE_START_PENDING = 4, /* mod_start accepted, starting under way */
    QV_MODULE_PENDING = 5        /* busy; neither started nor stopped */
};

/* Results of the host functions; negative codes are also kept, as "(code)message", for last_error. */
enum {
    QV_OK = 0,                    /* success */
    QV_ERR_INVALID_HANDLE = -10,  /* the handle is not that of a loaded module ("Invalid handle") */
    QV_ERR_INVALID_STATE = -11,   /* report_state with a state outside 1 to 5 ("Invalid state") */
    QV_ERR_TIMER_DELAY = -12,     /* start_timer with 0 seconds (recorded; the call returns -13) */
    QV_ERR_INVALID_TIMER = -13,   /* the timer was not created by this module, or was destroyed */
    QV_ERR_TIMER_CALLBACK = -16,  /* a timer callback returned non-zero (recorded, delivery goes on) */
    QV_ERR_FD_CALLBACK = -26,     /* a descriptor callback returned non-zero (recorded, delivery goes on) */
    QV_ERR_INVALID_FD = -33,      /* the descriptor is not open/usable, or was not registered by this module */
    QV_ERR_INVALID_MARKER = -40,  /* no notification name, or no such observation */
    QV_ERR_NOTIFY_CALLBACK = -46  /* a notification callback returned non-zero (recorded, delivery goes on) */
};

/* One entry of the application status; the array ends with an entry whose key is NULL. */
typedef struct qv_status_entry {
    const char* key;   /* status key, e.g. "LinkStatus" */
    const char* value; /* its current value, e.g. "LinkUp" or "LinkDown" */
} qv_status_entry;

/* Callbacks a module hands to the host; each returns 0 for success, anything else records an error. */
typedef int (*qv_timer_callback)(void* timer, void* userdata);             /* a module timer expired (once per start) */
typedef int (*qv_fd_callback)(int fd, void* userdata);                     /* a watched descriptor is ready (once per add) */
typedef int (*qv_notification_callback)(const char* name, void* userdata); /* an observed notification, in a later turn */
typedef int (*qv_log_hook)(int zero, const char* fileName, const char* format, va_list args); /* takes every log write; fileName is the channel's file or "Unknown" */

/* The eighteen host functions, in the order mod_init receives them. "handle" is always the one mod_init got. */
typedef int (*qv_set_log_hook)(void* handle, qv_log_hook hook);       /* 1: log writes go to hook instead of the channels (both when debugLevel > 9) */
typedef int (*qv_clear_log_hook)(void* handle);                       /* 2: log writes go to the channels again */
typedef int (*qv_report_state)(void* handle, int state);              /* 3: report a state 1..5; applied in a later turn */
typedef const char* (*qv_last_error)(void);                           /* 4: last error of the module system, or "No error" */
typedef const char* (*qv_get_config_value)(void* handle, const char* key); /* 5: the file's text for key, else the daemon's setting, else NULL */
typedef char** (*qv_get_arguments)(void* handle, int* count);         /* 6: the process arguments; *count gets their number */
typedef void* (*qv_create_timer)(void* handle, qv_timer_callback callback); /* 7: a new idle timer, or NULL */
typedef int (*qv_start_timer)(void* handle, void* timer, unsigned int seconds, void* userdata); /* 8: (re)start; fires once after seconds (> 0) */
typedef int (*qv_stop_timer)(void* handle, void* timer);              /* 9: stop a timer; it can be started again */
typedef int (*qv_destroy_timer)(void* handle, void* timer);           /* 10: stop and free a timer; the pointer is dead afterwards */
typedef int (*qv_add_fd_for_read)(void* handle, int fd, void* userdata, qv_fd_callback callback);  /* 11: one callback when fd is readable */
typedef int (*qv_add_fd_for_write)(void* handle, int fd, void* userdata, qv_fd_callback callback); /* 12: one callback when fd is writable */
typedef int (*qv_remove_fd)(void* handle, int fd);                    /* 13: stop watching fd; the host never closes it */
typedef int (*qv_add_notification_observer)(void* handle, const char* name, qv_notification_callback callback); /* 14: observe a notification name */
typedef int (*qv_remove_notification_observer)(void* handle, const char* name); /* 15: stop observing a name */
typedef int (*qv_post_notification)(void* handle, const char* name, void* userdata); /* 16: queue a notification; observers get it in a later turn */
typedef int (*qv_request_server_exit)(void* handle);                  /* 17: ask the daemon for an orderly shutdown */
typedef const qv_status_entry* (*qv_get_application_status)(void* handle); /* 18: the application status, or NULL when it has none */

/* Entry points every module exports (resolved in this order). */
int mod_init(void* handle, qv_set_log_hook set_log_hook, qv_clear_log_hook clear_log_hook,
             qv_report_state report_state, qv_last_error last_error, qv_get_config_value get_config_value,
             qv_get_arguments get_arguments, qv_create_timer create_timer, qv_start_timer start_timer,
             qv_stop_timer stop_timer, qv_destroy_timer destroy_timer, qv_add_fd_for_read add_fd_for_read,
             qv_add_fd_for_write add_fd_for_write, qv_remove_fd remove_fd,
             qv_add_notification_observer add_notification_observer,
             qv_remove_notification_observer remove_notification_observer,
             qv_post_notification post_notification, qv_request_server_exit request_server_exit,
             qv_get_application_status get_application_status); /* once after loading; 0 = success, else unloaded */
int mod_start(int* seconds);      /* 0 = success (then report QV_MODULE_STARTED); may set a start guard in seconds */
int mod_stop(int* seconds);       /* 0 = success (then report QV_MODULE_STOPPED); may set a stop guard in seconds */
int mod_shutdown(void);           /* release everything; 0 = success; the module is unloaded afterwards */
const char* mod_last_error(void); /* the module's last error text, or NULL; read after an entry point failed */

/* The entry point types, as a host resolves them. */
typedef int (*qv_mod_init)(void*, qv_set_log_hook, qv_clear_log_hook, qv_report_state, qv_last_error,
                           qv_get_config_value, qv_get_arguments, qv_create_timer, qv_start_timer, qv_stop_timer,
                           qv_destroy_timer, qv_add_fd_for_read, qv_add_fd_for_write, qv_remove_fd,
                           qv_add_notification_observer, qv_remove_notification_observer, qv_post_notification,
                           qv_request_server_exit, qv_get_application_status);
typedef int (*qv_mod_start)(int* seconds);
typedef int (*qv_mod_stop)(int* seconds);
typedef int (*qv_mod_shutdown)(void);
typedef const char* (*qv_mod_last_error)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_MODULE_H */
