/* The probe module: see probe.h. Built twice, once without mod_last_error. */
#include "probe.h"

#include <stdio.h>
#include <string.h>

/* Answers the host with results set in advance and notes what it was called with. Entry points and
   callbacks share this one global: they read behaviour and write record. mod_init must come first,
   because mod_start and mod_stop report through the handle and table it stores. The counters only
   go up here, so a test that wants fresh counts clears the record itself. */
qv_probe qv_probe_state;

/* The copy is always terminated and cut to fit: a 64-byte field keeps at most 63 characters. Null
   is stored as "(null)", which keeps it apart from an empty text. */
static void copy_text(char* target, size_t size, const char* text) {
    snprintf(target, size, "%s", text ? text : "(null)");
}

int qv_probe_timer(void* timer, void* userdata) {
    qv_probe_state.record.timer_calls++;
    /* Only the address is kept, for comparing; nothing here dereferences it. */
    qv_probe_state.record.last_timer = timer;
    qv_probe_state.record.last_timer_userdata = userdata;
    return qv_probe_state.behaviour.callback_result;
}

int qv_probe_fd(int fd, void* userdata) {
    qv_probe_state.record.fd_calls++;
    qv_probe_state.record.last_fd = fd;
    qv_probe_state.record.last_fd_userdata = userdata;
    return qv_probe_state.behaviour.callback_result;
}

int qv_probe_notification(const char* name, void* userdata) {
    qv_probe_state.record.notification_calls++;
    copy_text(qv_probe_state.record.last_notification, sizeof(qv_probe_state.record.last_notification), name);
    qv_probe_state.record.last_notification_userdata = userdata;
    return qv_probe_state.behaviour.callback_result;
}

int qv_probe_log(int zero, const char* fileName, const char* format, va_list args) {
    (void)zero;
    qv_probe_state.record.log_calls++;
    copy_text(qv_probe_state.record.last_log_file, sizeof(qv_probe_state.record.last_log_file), fileName);
    /* Formatted at once, since the argument list is valid only during this call. vsnprintf uses it
       up, so args must not be read again afterwards. Text beyond 511 characters is cut. */
    vsnprintf(qv_probe_state.record.last_log_text, sizeof(qv_probe_state.record.last_log_text), format, args);
    return qv_probe_state.behaviour.log_result;
}

int mod_init(void* handle, qv_set_log_hook set_log_hook, qv_clear_log_hook clear_log_hook,
             qv_report_state report_state, qv_last_error last_error, qv_get_config_value get_config_value,
             qv_get_arguments get_arguments, qv_create_timer create_timer, qv_start_timer start_timer,
             qv_stop_timer stop_timer, qv_destroy_timer destroy_timer, qv_add_fd_for_read add_fd_for_read,
             qv_add_fd_for_write add_fd_for_write, qv_remove_fd remove_fd,
             qv_add_notification_observer add_notification_observer,
             qv_remove_notification_observer remove_notification_observer,
             qv_post_notification post_notification, qv_request_server_exit request_server_exit,
             qv_get_application_status get_application_status) {
    qv_probe_record* r = &qv_probe_state.record;
    /* The values are matched by position, so their order must be that of the fields in
       qv_probe_host. A change in one place needs the same change in the other. */
    qv_probe_host host = {set_log_hook,     clear_log_hook,           report_state,
                          last_error,       get_config_value,         get_arguments,
                          create_timer,     start_timer,              stop_timer,
                          destroy_timer,    add_fd_for_read,          add_fd_for_write,
                          remove_fd,        add_notification_observer, remove_notification_observer,
                          post_notification, request_server_exit,     get_application_status};
    r->init_calls++;
    r->handle = handle;
    r->host = host;
    /* Descriptor 0 counts as valid, so a behaviour record left at zero does register; a test that
       wants no registrations sets a negative number. */
    if (qv_probe_state.behaviour.register_fd >= 0) {
        void* timer = create_timer(handle, qv_probe_timer);
        /* A timer that could not be created is recorded as -1 and never started. */
        r->registrations[0] = timer ? start_timer(handle, timer, 1, NULL) : -1;
        r->registrations[1] = add_fd_for_read(handle, qv_probe_state.behaviour.register_fd, NULL, qv_probe_fd);
        r->registrations[2] = add_notification_observer(handle, "ProbeNote", qv_probe_notification);
    }
    /* The result is the preset one even if a registration failed; failures show only in
       registrations. */
    return qv_probe_state.behaviour.init_result;
}

int mod_start(int* seconds) {
    qv_probe_state.record.start_calls++;
    *seconds = qv_probe_state.behaviour.start_guard;
    if (qv_probe_state.behaviour.report_started) {
        /* The report is made before mod_start returns, so the host has to cope with a state change
           while it is still waiting for the result. */
        qv_probe_state.record.host.report_state(qv_probe_state.record.handle, QV_MODULE_STARTED);
    }
    return qv_probe_state.behaviour.start_result;
}

int mod_stop(int* seconds) {
    qv_probe_state.record.stop_calls++;
    *seconds = qv_probe_state.behaviour.stop_guard;
    if (qv_probe_state.behaviour.report_stopped) {
        qv_probe_state.record.host.report_state(qv_probe_state.record.handle, QV_MODULE_STOPPED);
    }
    return qv_probe_state.behaviour.stop_result;
}

int mod_shutdown(void) {
    qv_probe_state.record.shutdown_calls++;
    return qv_probe_state.behaviour.shutdown_result;
}

#ifndef QV_PROBE_WITHOUT_LAST_ERROR
/* Hands out the test's own pointer without copying, so the text must stay valid for as long as the
   host may read it. */
const char* mod_last_error(void) {
    return qv_probe_state.behaviour.error_text;
}
#endif
