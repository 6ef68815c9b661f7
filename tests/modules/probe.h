/*
 * The probe: a loadable module for the tests. It does what its behaviour record says when the
 * host calls it, keeps the host's handle and function table, and records every call of its
 * entry points and callbacks. A test opens the module itself first, so that the record stays
 * readable (and the callbacks callable) after the host has unloaded it.
 */
#ifndef QV_PROBE_H
#define QV_PROBE_H

#include "quorvel_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the probe does; the test fills it before the host loads the module. */
typedef struct qv_probe_behaviour {
    int init_result;        /* returned by mod_init */
    int start_result;       /* returned by mod_start */
    int start_guard;        /* seconds mod_start writes */
    int report_started;     /* mod_start reports QV_MODULE_STARTED */
    int stop_result;        /* returned by mod_stop */
    int stop_guard;         /* seconds mod_stop writes */
    int report_stopped;     /* mod_stop reports QV_MODULE_STOPPED */
    int shutdown_result;    /* returned by mod_shutdown */
    const char* error_text; /* returned by mod_last_error (NULL: none) */
    int callback_result;    /* returned by the timer, descriptor and notification callbacks */
    int log_result;         /* returned by the log hook */
    int register_fd;        /* >= 0: mod_init starts a 1-second timer, watches this descriptor for
                               reading and observes "ProbeNote" */
} qv_probe_behaviour;

/* The host functions as mod_init received them. */
typedef struct qv_probe_host {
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
} qv_probe_host;

/* What happened to the probe. */
typedef struct qv_probe_record {
    void* handle;                     /* the handle mod_init got */
    qv_probe_host host;               /* the table mod_init got */
    int init_calls;                   /* calls of mod_init */
    int start_calls;                  /* calls of mod_start */
    int stop_calls;                   /* calls of mod_stop */
    int shutdown_calls;               /* calls of mod_shutdown */
    int registrations[3];             /* results of the registrations in mod_init: timer, descriptor, observer */
    int timer_calls;                  /* calls of qv_probe_timer */
    void* last_timer;                 /* its timer argument */
    void* last_timer_userdata;        /* its user pointer */
    int fd_calls;                     /* calls of qv_probe_fd */
    int last_fd;                      /* its descriptor */
    void* last_fd_userdata;           /* its user pointer */
    int notification_calls;           /* calls of qv_probe_notification */
    char last_notification[64];       /* its name */
    void* last_notification_userdata; /* its user pointer */
    int log_calls;                    /* calls of qv_probe_log */
    char last_log_file[64];           /* its file name */
    char last_log_text[512];          /* its formatted text */
} qv_probe_record;

typedef struct qv_probe {
    qv_probe_behaviour behaviour;
    qv_probe_record record;
} qv_probe;

/* The probe's state, under the exported name "qv_probe_state". */
extern qv_probe qv_probe_state;

/* The probe's callbacks, exported under their own names. */
int qv_probe_timer(void* timer, void* userdata);
int qv_probe_fd(int fd, void* userdata);
int qv_probe_notification(const char* name, void* userdata);
int qv_probe_log(int zero, const char* fileName, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* QV_PROBE_H */
