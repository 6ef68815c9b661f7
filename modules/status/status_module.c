/*
 * quorvel_status: keeps a small status file up to date for monitoring systems.
 *
 * The file holds "key=value" lines: whether the module is running, the daemon's process number,
 * when the file was last written and when the application status last changed, then every key of
 * the application status (for the relay "LinkStatus", "LinkUp" or "LinkDown"). It is rewritten
 * as soon as a poll finds the status changed, and every "statusRefresh" seconds in any case, so
 * that an old "updated" time tells that the daemon no longer runs. Each write goes to a temporary
 * file beside the status file, which then replaces it by rename: a reader never sees half a file.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quorvel_module.h"

#define DEFAULT_FILE_NAME "Status.txt" /* in "logDir" when "statusFile" is not set */
#define DEFAULT_POLL 1                 /* seconds between status polls */
#define DEFAULT_REFRESH 30             /* seconds between rewrites of an unchanged status */
#define GUARD_SECONDS 5                /* start and stop guard asked of the host */

/* The host's handle and the host functions this module uses. */
static struct {
    void* handle;
    qv_report_state report_state;
    qv_last_error last_error;
    qv_get_config_value get_config_value;
    qv_create_timer create_timer;
    qv_start_timer start_timer;
    qv_stop_timer stop_timer;
    qv_destroy_timer destroy_timer;
    qv_add_notification_observer add_notification_observer;
    qv_remove_notification_observer remove_notification_observer;
    qv_get_application_status get_application_status;
} host;

/* The module's own state. */
static struct {
    char* path;          /* the status file; malloc'd */
    unsigned poll;       /* seconds between polls */
    unsigned refresh;    /* seconds between rewrites of an unchanged status */
    void* pollTimer;     /* checks the status */
    void* refreshTimer;  /* rewrites the file */
    char* status;        /* the status as last written, "key=value\n" lines; malloc'd */
    time_t changed;      /* when the status last changed (or the module started) */
    int observing;       /* observes "ConfigurationAvailable" */
    char error[600];     /* the last error, for mod_last_error */
} module;

static void set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(module.error, sizeof(module.error), format, args);
    va_end(args);
}

/* A whole number of seconds of at least 1 from a setting, else the fallback. */
static unsigned seconds_setting(const char* key, unsigned fallback) {
    const char* text = host.get_config_value(host.handle, key);
    char* end = NULL;
    long value = text ? strtol(text, &end, 10) : 0;
    if (!text || end == text || value < 1 || value > 86400) return fallback;
    return (unsigned)value;
}

/* Reads the settings; 0, or -1 without memory. */
static int read_settings(void) {
    const char* file = host.get_config_value(host.handle, "statusFile");
    char* path;
    if (file && *file) {
        path = strdup(file);
    } else {
        const char* directory = host.get_config_value(host.handle, "logDir");
        size_t size;
        int slash;
        if (!directory) directory = "";
        size = strlen(directory) + sizeof(DEFAULT_FILE_NAME) + 1;
        path = malloc(size);
        slash = *directory && directory[strlen(directory) - 1] != '/';
        if (path) snprintf(path, size, "%s%s%s", directory, slash ? "/" : "", DEFAULT_FILE_NAME);
    }
    if (!path) {
        set_error("out of memory");
        return -1;
    }
    free(module.path);
    module.path = path;
    module.poll = seconds_setting("statusPoll", DEFAULT_POLL);
    module.refresh = seconds_setting("statusRefresh", DEFAULT_REFRESH);
    return 0;
}

/* Appends text to a malloc'd buffer, keeping no line breaks and no "=" where the caller says. */
static int append(char** buffer, size_t* length, size_t* capacity, const char* text, int field) {
    size_t count = strlen(text);
    size_t i;
    if (*length + count + 2 > *capacity) {
        size_t grown = (*capacity + count + 2) * 2;
        char* larger = realloc(*buffer, grown);
        if (!larger) return -1;
        *buffer = larger;
        *capacity = grown;
    }
    for (i = 0; i < count; i++) {
        char c = text[i];
        /* A value with a line break would end its line early; a key with "=" would be misread. */
        if (field && (c == '\n' || c == '\r')) c = ' ';
        if (field == 1 && c == '=') c = '_';
        (*buffer)[(*length)++] = c;
    }
    (*buffer)[*length] = 0;
    return 0;
}

/* The application status as "key=value\n" lines; malloc'd, NULL without memory. */
static char* current_status(void) {
    const qv_status_entry* entry = host.get_application_status(host.handle);
    size_t length = 0;
    size_t capacity = 64;
    char* text = malloc(capacity);
    if (!text) return NULL;
    text[0] = 0;
    for (; entry && entry->key; entry++) {
        if (append(&text, &length, &capacity, entry->key, 1) || append(&text, &length, &capacity, "=", 0) ||
            append(&text, &length, &capacity, entry->value ? entry->value : "", 2) ||
            append(&text, &length, &capacity, "\n", 0)) {
            free(text);
            return NULL;
        }
    }
    return text;
}

static void utc_text(time_t when, char* text, size_t size) {
    struct tm parts;
    gmtime_r(&when, &parts);
    strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &parts);
}

/* Writes the status file through a temporary file and a rename; 0, or -1 with the error set. */
static int write_status(const char* state) {
    char temporary[4096];
    char updated[32];
    char changed[32];
    time_t now = time(NULL);
    FILE* file;
    int failed;
    if (!module.path || !module.status) return 0;
    if (snprintf(temporary, sizeof(temporary), "%s.tmp", module.path) >= (int)sizeof(temporary)) {
        set_error("status file name too long: %s", module.path);
        return -1;
    }
    utc_text(now, updated, sizeof(updated));
    utc_text(module.changed, changed, sizeof(changed));
    file = fopen(temporary, "w");
    if (!file) {
        set_error("cannot write status file %s: %s", temporary, strerror(errno));
        return -1;
    }
    fprintf(file, "state=%s\npid=%ld\nupdated=%s\nupdatedEpoch=%ld\nchanged=%s\nchangedEpoch=%ld\n%s", state,
            (long)getpid(), updated, (long)now, changed, (long)module.changed, module.status);
    failed = fflush(file) != 0 || fsync(fileno(file)) != 0;
    if (fclose(file) != 0) failed = 1;
    if (failed || rename(temporary, module.path) != 0) {
        set_error("cannot write status file %s: %s", module.path, strerror(errno));
        unlink(temporary);
        return -1;
    }
    return 0;
}

/* Takes the current status; 1 when it differs from the last one, 0 when not, -1 without memory. */
static int take_status(void) {
    char* status = current_status();
    if (!status) {
        set_error("out of memory");
        return -1;
    }
    if (module.status && strcmp(status, module.status) == 0) {
        free(status);
        return 0;
    }
    free(module.status);
    module.status = status;
    module.changed = time(NULL);
    return 1;
}

static int poll_expired(void* timer, void* userdata) {
    int changed;
    (void)userdata;
    host.start_timer(host.handle, timer, module.poll, NULL);
    changed = take_status();
    if (changed < 0) return -1;
    return changed ? write_status("running") : 0;
}

static int refresh_expired(void* timer, void* userdata) {
    (void)userdata;
    host.start_timer(host.handle, timer, module.refresh, NULL);
    if (take_status() < 0) return -1;
    return write_status("running");
}

/* A configuration handed over after the start (as with -loadModules) may name other settings. */
static int configuration_available(const char* name, void* userdata) {
    (void)name;
    (void)userdata;
    if (read_settings() != 0) return -1;
    host.start_timer(host.handle, module.pollTimer, module.poll, NULL);
    host.start_timer(host.handle, module.refreshTimer, module.refresh, NULL);
    if (take_status() < 0) return -1;
    return write_status("running");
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
    (void)set_log_hook;
    (void)clear_log_hook;
    (void)get_arguments;
    (void)add_fd_for_read;
    (void)add_fd_for_write;
    (void)remove_fd;
    (void)post_notification;
    (void)request_server_exit;
    memset(&module, 0, sizeof(module));
    host.handle = handle;
    host.report_state = report_state;
    host.last_error = last_error;
    host.get_config_value = get_config_value;
    host.create_timer = create_timer;
    host.start_timer = start_timer;
    host.stop_timer = stop_timer;
    host.destroy_timer = destroy_timer;
    host.add_notification_observer = add_notification_observer;
    host.remove_notification_observer = remove_notification_observer;
    host.get_application_status = get_application_status;
    return 0;
}

int mod_start(int* seconds) {
    if (read_settings() != 0) return -1;
    if (!module.pollTimer) module.pollTimer = host.create_timer(host.handle, poll_expired);
    if (!module.refreshTimer) module.refreshTimer = host.create_timer(host.handle, refresh_expired);
    if (!module.pollTimer || !module.refreshTimer) {
        set_error("create_timer failed: %s", host.last_error());
        return -1;
    }
    if (take_status() < 0 || write_status("running") != 0) return -1;
    if (host.start_timer(host.handle, module.pollTimer, module.poll, NULL) != QV_OK ||
        host.start_timer(host.handle, module.refreshTimer, module.refresh, NULL) != QV_OK) {
        set_error("start_timer failed: %s", host.last_error());
        return -1;
    }
    if (!module.observing &&
        host.add_notification_observer(host.handle, "ConfigurationAvailable", configuration_available) == QV_OK) {
        module.observing = 1;
    }
    if (host.report_state(host.handle, QV_MODULE_STARTED) != QV_OK) {
        set_error("report_state failed: %s", host.last_error());
        return -1;
    }
    *seconds = GUARD_SECONDS;
    return 0;
}

int mod_stop(int* seconds) {
    host.stop_timer(host.handle, module.pollTimer);
    host.stop_timer(host.handle, module.refreshTimer);
    if (module.observing) host.remove_notification_observer(host.handle, "ConfigurationAvailable");
    module.observing = 0;
    /* The last word: monitors see a clean stop rather than a file that merely grows old. A stop
       that cannot say so fails, and the host logs why. */
    if (take_status() < 0 || write_status("stopped") != 0) return -1;
    if (host.report_state(host.handle, QV_MODULE_STOPPED) != QV_OK) {
        set_error("report_state failed: %s", host.last_error());
        return -1;
    }
    *seconds = GUARD_SECONDS;
    return 0;
}

int mod_shutdown(void) {
    if (module.pollTimer) host.destroy_timer(host.handle, module.pollTimer);
    if (module.refreshTimer) host.destroy_timer(host.handle, module.refreshTimer);
    module.pollTimer = NULL;
    module.refreshTimer = NULL;
    free(module.path);
    free(module.status);
    module.path = NULL;
    module.status = NULL;
    return 0;
}

const char* mod_last_error(void) {
    return module.error[0] ? module.error : NULL;
}
