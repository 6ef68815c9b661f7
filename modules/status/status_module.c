/*
 * quorvel_status: keeps a small status file up to date for monitoring systems.
 *
 * The file holds "key=value" lines: whether the module is running, the daemon's process number,
 * when the file was last written and when the application status last changed, then every key of
 * the application status (for the relay "LinkStatus", the client, the serial line, the counters,
 * the queues, the daemon's version and the CSTA counts). With "statusFormat = prometheus" it holds
 * the same facts in the Prometheus text format instead, for node_exporter's textfile collector;
 * keys that carry names ("CstaInvokesToPbx.monitorStart") become labelled families. It is rewritten as
 * soon as a poll finds the status changed, and every "statusRefresh" seconds in any case, so that
 * an old "updated" time tells that the daemon no longer runs. Each write goes to a temporary file
 * beside the status file, which then replaces it by rename: a reader never sees half a file. The
 * settings are read again when the daemon hands over or reloads its configuration.
 */
#define _DEFAULT_SOURCE /* timegm */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quorvel_module.h"

#define DEFAULT_FILE_NAME "Status.txt"        /* in "logDir" when "statusFile" is not set */
#define DEFAULT_PROMETHEUS_NAME "Status.prom" /* the same for "statusFormat = prometheus" */
#define DEFAULT_SERVICE "quorvel"             /* the "service" label without "serviceName" */
#define FILE_MODE 0644                        /* readable by a monitoring agent of another user */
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

/* The notifications after which the settings are read again. */
static const char* const settings_notifications[] = {
    "ConfigurationAvailable", /* a configuration handed over after the start (as with -loadModules) */
    "ConfigurationReloaded",  /* the daemon read its configuration file again (SIGHUP) */
};
#define SETTINGS_NOTIFICATIONS (sizeof(settings_notifications) / sizeof(settings_notifications[0]))

/* The module's own state. */
static struct {
    char* path;          /* the status file; malloc'd */
    int prometheus;      /* 1: Prometheus text format; 0: "key=value" lines */
    char* service;       /* the "service" label of the Prometheus lines; malloc'd */
    unsigned poll;       /* seconds between polls */
    unsigned refresh;    /* seconds between rewrites of an unchanged status */
    void* pollTimer;     /* checks the status */
    void* refreshTimer;  /* rewrites the file */
    char* status;        /* the status as last written, "key=value\n" lines; malloc'd */
    time_t changed;      /* when the status last changed (or the module started) */
    int observing;       /* bit i set: observes settings_notifications[i] */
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

/* Reads the settings; 0, or -1 with the error set (an unknown format, or no memory). */
static int read_settings(void) {
    const char* format = host.get_config_value(host.handle, "statusFormat");
    const char* file = host.get_config_value(host.handle, "statusFile");
    const char* service = host.get_config_value(host.handle, "serviceName");
    const char* name;
    int prometheus = format && strcasecmp(format, "prometheus") == 0;
    char* path;
    char* label;
    /* A format it does not know would leave a monitor reading the wrong one: refuse to start. */
    if (format && *format && !prometheus && strcasecmp(format, "text") != 0) {
        set_error("statusFormat must be text or prometheus, not \"%s\"", format);
        return -1;
    }
    name = prometheus ? DEFAULT_PROMETHEUS_NAME : DEFAULT_FILE_NAME;
    if (file && *file) {
        path = strdup(file);
    } else {
        const char* directory = host.get_config_value(host.handle, "logDir");
        size_t size;
        int slash;
        if (!directory) directory = "";
        size = strlen(directory) + strlen(name) + 2;
        path = malloc(size);
        slash = *directory && directory[strlen(directory) - 1] != '/';
        if (path) snprintf(path, size, "%s%s%s", directory, slash ? "/" : "", name);
    }
    label = strdup(service && *service ? service : DEFAULT_SERVICE);
    if (!path || !label) {
        free(path);
        free(label);
        set_error("out of memory");
        return -1;
    }
    free(module.path);
    free(module.service);
    module.path = path;
    module.service = label;
    module.prometheus = prometheus;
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

/* How a status value becomes a Prometheus sample. */
typedef enum {
    VALUE_NUMBER, /* a whole decimal number, as it is */
    VALUE_IS,     /* 1 when the value equals `match`, else 0 */
    VALUE_IS_NOT, /* 0 when the value equals `match`, else 1 */
    VALUE_STATE,  /* one sample per word of `match` with a "state" label, 1 for the value's word;
                     "word: details" counts as the word */
    VALUE_TIME,   /* a UTC time "YYYY-MM-DDThh:mm:ssZ" as seconds since 1970; "never" is 0 */
    VALUE_LABEL   /* always 1, the value in the label named by `match` (an info metric) */
} value_kind;

/* The relay's status keys as Prometheus metrics, in the order they are written; a key may give
   several. Other keys with a whole-number value become a gauge named after the key; other texts
   are left out. */
static const struct metric {
    const char* key;   /* status key */
    const char* name;  /* metric name after "quorvel_" */
    const char* type;  /* "gauge" or "counter" */
    value_kind kind;   /* how the value is read */
    const char* match; /* the value or words `kind` compares with; NULL where unused */
    const char* help;  /* the HELP text */
} metrics[] = {
    {"LinkStatus", "link_up", "gauge", VALUE_IS, "LinkUp",
     "1 while LinkStatus is LinkUp: 0 only from a client disconnect until what it sent has reached the PBX. "
     "It tells neither whether the line is up nor whether a client is served: see quorvel_line_up and "
     "quorvel_client_connected."},
    {"Client", "client_connected", "gauge", VALUE_IS_NOT, "none", "1 while a CSTA client is served."},
    {"SerialLine", "line_up", "gauge", VALUE_IS, "up",
     "1 while the serial line is open and set up (SerialLine up): the PBX has acknowledged the setup frame."},
    {"SerialLine", "serial_line", "gauge", VALUE_STATE, "closed setup up unavailable",
     "State of the serial line: 1 for the current one of closed, setup (setup frame unanswered), up and "
     "unavailable (the device could not be opened at the last attempt)."},
    {"LastRestart", "last_restart_timestamp_seconds", "gauge", VALUE_TIME, NULL,
     "When the links were last restarted after a failure of the PBX line, in seconds since 1970; 0 for never."},
    {"FramesToPbx", "frames_to_pbx_total", "counter", VALUE_NUMBER, NULL,
     "Data frames sent to the PBX, each counted once."},
    {"FramesFromPbx", "frames_from_pbx_total", "counter", VALUE_NUMBER, NULL,
     "Data frames received from the PBX with a correct checksum."},
    {"MessagesToClient", "messages_to_client_total", "counter", VALUE_NUMBER, NULL, "Messages written to the client."},
    {"MessagesFromClient", "messages_from_client_total", "counter", VALUE_NUMBER, NULL,
     "Messages received from the client."},
    {"Naks", "naks_total", "counter", VALUE_NUMBER, NULL, "NAKs on the serial line, received and sent."},
    {"Enquiries", "enquiries_total", "counter", VALUE_NUMBER, NULL, "ENQs on the serial line, received and sent."},
    {"Restarts", "restarts_total", "counter", VALUE_NUMBER, NULL,
     "Restarts of both links after a failure of the PBX line."},
    {"ClientsRefused", "clients_refused_total", "counter", VALUE_NUMBER, NULL,
     "Client connections closed at once: a client was already served, or the address is not allowed."},
    {"MessagesDropped", "messages_dropped_total", "counter", VALUE_NUMBER, NULL,
     "Messages lost in restarts and after disconnects, both ways: client messages the PBX did not acknowledge "
     "completely, PBX messages not delivered whole to a client."},
    {"FragmentsDiscarded", "fragments_discarded_total", "counter", VALUE_NUMBER, NULL,
     "Partial PBX messages dropped: a series of fragments broken off, or a fragment that fits no series."},
    {"BytesToPbx", "pbx_bytes_sent_total", "counter", VALUE_NUMBER, NULL,
     "Bytes written to the serial line: data frames, their resends, acknowledgements, NAKs and ENQs."},
    {"BytesFromPbx", "pbx_bytes_received_total", "counter", VALUE_NUMBER, NULL,
     "Bytes read from the serial line, line noise included."},
    {"BytesToClient", "client_bytes_sent_total", "counter", VALUE_NUMBER, NULL,
     "Bytes of messages taken for the client's connection: sent, or waiting in quorvel_client_send_buffer_bytes."},
    {"BytesFromClient", "client_bytes_received_total", "counter", VALUE_NUMBER, NULL,
     "Bytes read from the client's connection."},
    {"MessagesQueuedForPbx", "pbx_queue_messages", "gauge", VALUE_NUMBER, NULL,
     "Client messages not yet completely acknowledged by the PBX: queued, or with their last frame in flight."},
    {"BytesWaitingForClient", "client_send_buffer_bytes", "gauge", VALUE_NUMBER, NULL,
     "Bytes waiting in the daemon for the client's connection to take them; the client is let go when they "
     "would pass clientSendBufferMax."},
    {"Taps", "taps", "gauge", VALUE_NUMBER, NULL,
     "Monitor taps connected now: read-only connections on monitorPort that receive every relayed message."},
    {"TapsDropped", "taps_dropped_total", "counter", VALUE_NUMBER, NULL,
     "Monitor taps let go because their waiting output would pass monitorBufferMax."},
    {"Version", "info", "gauge", VALUE_LABEL, "version", "The daemon's version (FileVersion of --version); always 1."},
    {"CstaInvokesOutstanding", "csta_invokes_outstanding", "gauge", VALUE_NUMBER, NULL,
     "CSTA invokes relayed either way that wait for their answer; forgotten when the client's session ends."},
    {"CstaInvokesUnanswered", "csta_invokes_unanswered_total", "counter", VALUE_NUMBER, NULL,
     "CSTA invokes that got no answer within 30 seconds."},
};

#define METRIC_COUNT (sizeof(metrics) / sizeof(metrics[0]))

/* Status keys that gather into labelled metric families: a key as it is, or, with a trailing ".",
   every key it begins, the names after it becoming the labels (split at ".", the last label taking
   the rest: "CstaErrors.universalFailure.invalidDeviceID" gives error and value). The rows of one
   family are written together under one HELP and TYPE, the first row's. */
static const struct family {
    const char* key;    /* the status key, or with a trailing "." the beginning of the keys */
    const char* name;   /* family name after "quorvel_" */
    const char* suffix; /* of the sample names: "" or a histogram's "_bucket", "_sum" and "_count" */
    const char* type;   /* "counter" or "histogram" */
    const char* labels; /* label names for the names after the beginning, separated by blanks; NULL for none */
    const char* fixed;  /* one label and its value on every sample of the row, "direction to_pbx"; NULL for none */
    const char* help;   /* the HELP text (the family's first row) */
} families[] = {
    {"CstaInvokesToPbx.", "csta_invokes_total", "", "counter", "operation", "direction to_pbx",
     "CSTA invokes relayed, by operation and direction: to_pbx from the client, to_client from the PBX."},
    {"CstaInvokesToClient.", "csta_invokes_total", "", "counter", "operation", "direction to_client", NULL},
    {"CstaEvents.", "csta_events_total", "", "counter", "event", NULL, "CSTA event reports relayed, by event."},
    {"CstaErrors.", "csta_errors_total", "", "counter", "error value", NULL,
     "CSTA returnErrors relayed, by error and its value."},
    {"CstaRejectsToPbx", "csta_rejects_total", "", "counter", NULL, "direction to_pbx",
     "ROSE rejects relayed, by direction: to_pbx from the client, to_client from the PBX."},
    {"CstaRejectsToClient", "csta_rejects_total", "", "counter", NULL, "direction to_client", NULL},
    {"CstaResultSecondsBucket.", "csta_result_seconds", "_bucket", "histogram", "le", NULL,
     "Time from a CSTA invoke to its returnResult or returnError, in seconds."},
    {"CstaResultSecondsSum", "csta_result_seconds", "_sum", "histogram", NULL, NULL, NULL},
    {"CstaResultSecondsCount", "csta_result_seconds", "_count", "histogram", NULL, NULL, NULL},
};

#define FAMILY_COUNT (sizeof(families) / sizeof(families[0]))

static int whole_number(const char* text) {
    if (!*text) return 0;
    for (; *text; text++) {
        if (!isdigit((unsigned char)*text)) return 0;
    }
    return 1;
}

/* A whole number, or one with a decimal fraction ("0.012500"). */
static int plain_number(const char* text) {
    const char* point = strchr(text, '.');
    char whole[32];
    if (!point) return whole_number(text);
    if ((size_t)(point - text) >= sizeof(whole)) return 0;
    snprintf(whole, sizeof(whole), "%.*s", (int)(point - text), text);
    return whole_number(whole) && whole_number(point + 1);
}

/* Seconds since 1970 of a status time; -1 when it is neither a UTC time nor "never". */
static long long seconds_of(const char* text) {
    struct tm parts;
    int consumed = 0;
    if (strcmp(text, "never") == 0) return 0;
    memset(&parts, 0, sizeof(parts));
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
               &parts.tm_min, &parts.tm_sec, &consumed) != 6 || text[consumed] != '\0') {
        return -1;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return (long long)timegm(&parts);
}

/* A label value with backslash, double quote and line feed escaped as the format asks. */
static void put_label(FILE* file, const char* text) {
    for (; *text; text++) {
        if (*text == '\\' || *text == '"') fputc('\\', file);
        if (*text == '\n') fputs("\\n", file);
        else fputc(*text, file);
    }
}

/* "# HELP" and "# TYPE" of one metric family. */
static void put_family(FILE* file, const char* name, const char* type, const char* help) {
    fprintf(file, "# HELP quorvel_%s %s\n# TYPE quorvel_%s %s\n", name, help, name, type);
}

/* One sample: name{service="..."[,label="text"]} value. */
static void put_sample(FILE* file, const char* name, const char* label, const char* text, const char* value) {
    fprintf(file, "quorvel_%s{service=\"", name);
    put_label(file, module.service);
    if (label) {
        fprintf(file, "\",%s=\"", label);
        put_label(file, text);
    }
    fprintf(file, "\"} %s\n", value);
}

/* Whether a state value is the word: "up" is "up", and "unavailable: no such device" is "unavailable". */
static int is_state(const char* value, const char* word) {
    size_t length = strlen(word);
    return strncmp(value, word, length) == 0 && (value[length] == '\0' || value[length] == ':');
}

/* A status key as a metric name: FramesToPbx gives frames_to_pbx. */
static void snake_name(const char* key, char* name, size_t size) {
    size_t n = 0;
    size_t i;
    for (i = 0; key[i] && n + 2 < size; i++) {
        unsigned char c = (unsigned char)key[i];
        if (isupper(c) && i > 0 && (islower((unsigned char)key[i - 1]) || isdigit((unsigned char)key[i - 1]))) {
            name[n++] = '_';
        }
        name[n++] = isalnum(c) ? (char)tolower(c) : '_';
    }
    name[n] = 0;
}

/* One metric family of a status value; nothing for a value the metric cannot read. */
static void put_family_of(FILE* file, const struct metric* metric, const char* value) {
    char number[32];
    switch (metric->kind) {
    case VALUE_NUMBER:
        if (!whole_number(value)) return;
        put_family(file, metric->name, metric->type, metric->help);
        put_sample(file, metric->name, NULL, NULL, value);
        return;
    case VALUE_IS:
    case VALUE_IS_NOT:
        put_family(file, metric->name, metric->type, metric->help);
        put_sample(file, metric->name, NULL, NULL,
                   (strcmp(value, metric->match) == 0) == (metric->kind == VALUE_IS) ? "1" : "0");
        return;
    case VALUE_STATE: {
        char words[64];
        char* word;
        char* rest = NULL;
        put_family(file, metric->name, metric->type, metric->help);
        snprintf(words, sizeof(words), "%s", metric->match);
        for (word = strtok_r(words, " ", &rest); word; word = strtok_r(NULL, " ", &rest)) {
            put_sample(file, metric->name, "state", word, is_state(value, word) ? "1" : "0");
        }
        return;
    }
    case VALUE_TIME: {
        long long seconds = seconds_of(value);
        if (seconds < 0) return;
        snprintf(number, sizeof(number), "%lld", seconds);
        put_family(file, metric->name, metric->type, metric->help);
        put_sample(file, metric->name, NULL, NULL, number);
        return;
    }
    case VALUE_LABEL:
        put_family(file, metric->name, metric->type, metric->help);
        put_sample(file, metric->name, metric->match, value, "1");
        return;
    }
}

/* One status key and value as its metric families; a key without any, a gauge named after it
   when the value is a whole number. */
static void put_metric(FILE* file, const char* key, const char* value) {
    int known = 0;
    size_t i;
    for (i = 0; i < METRIC_COUNT; i++) {
        if (strcmp(metrics[i].key, key) != 0) continue;
        put_family_of(file, &metrics[i], value);
        known = 1;
    }
    if (!known && whole_number(value)) {
        char name[128];
        char help[160];
        snake_name(key, name, sizeof(name));
        snprintf(help, sizeof(help), "The application status %s.", key);
        put_family(file, name, "gauge", help);
        put_sample(file, name, NULL, NULL, value);
    }
}

/* Whether a status key belongs to a row of the labelled families. */
static int in_family(const struct family* row, const char* key) {
    size_t length = strlen(row->key);
    if (row->key[length - 1] != '.') return strcmp(key, row->key) == 0;
    return strncmp(key, row->key, length) == 0 && key[length] != '\0';
}

static const struct family* family_of(const char* key) {
    size_t i;
    for (i = 0; i < FAMILY_COUNT; i++) {
        if (in_family(&families[i], key)) return &families[i];
    }
    return NULL;
}

/* One label: ,name="text" with text the first `length` bytes given. */
static void put_one_label(FILE* file, const char* name, size_t nameLength, const char* text, size_t length) {
    char value[512];
    snprintf(value, sizeof(value), "%.*s", (int)length, text);
    fprintf(file, ",%.*s=\"", (int)nameLength, name);
    put_label(file, value);
    fputc('"', file);
}

/* One sample of a labelled family's row: the fixed label, then the key's names as the row's labels. */
static void put_family_sample(FILE* file, const struct family* row, const char* key, const char* value) {
    const char* names = key + strlen(row->key);
    const char* label = row->labels;
    fprintf(file, "quorvel_%s%s{service=\"", row->name, row->suffix);
    put_label(file, module.service);
    fputc('"', file);
    if (row->fixed) {
        size_t nameLength = strcspn(row->fixed, " ");
        put_one_label(file, row->fixed, nameLength, row->fixed + nameLength + 1, strlen(row->fixed + nameLength + 1));
    }
    while (label && *label) {
        size_t labelLength = strcspn(label, " ");
        int last = label[labelLength] == '\0';
        size_t length = last ? strlen(names) : strcspn(names, ".");
        put_one_label(file, label, labelLength, names, length);
        names += length + (names[length] ? 1 : 0);
        label += labelLength + (last ? 0 : 1);
    }
    fprintf(file, "} %s\n", value);
}

/* The next "key=value" line of the status as taken: 1 with both copied, 0 at the end. */
static int next_entry(const char** line, char* key, size_t keySize, char* value, size_t valueSize) {
    while (**line) {
        const char* end = strchr(*line, '\n');
        const char* equals = strchr(*line, '=');
        size_t length = end ? (size_t)(end - *line) : strlen(*line);
        const char* start = *line;
        *line += length + (end ? 1 : 0);
        if (!equals || equals >= start + length) continue;
        snprintf(key, keySize, "%.*s", (int)(equals - start), start);
        snprintf(value, valueSize, "%.*s", (int)(start + length - equals - 1), equals + 1);
        return 1;
    }
    return 0;
}

/* The labelled families, each under one HELP and TYPE, the rows in table order and the samples of
   a row in the order of the status; a family without samples is left out. */
static void put_families(FILE* file) {
    char key[128];
    char value[512];
    size_t i;
    size_t j;
    for (i = 0; i < FAMILY_COUNT; i++) {
        int seen = 0;
        for (j = 0; j < i && strcmp(families[j].name, families[i].name) != 0; j++) {}
        if (j < i) continue; /* written with its first row */
        for (j = i; j < FAMILY_COUNT; j++) {
            const char* line = module.status;
            if (strcmp(families[j].name, families[i].name) != 0) continue;
            while (next_entry(&line, key, sizeof(key), value, sizeof(value))) {
                if (!in_family(&families[j], key) || !plain_number(value)) continue;
                if (!seen++) put_family(file, families[i].name, families[i].type, families[i].help);
                put_family_sample(file, &families[j], key, value);
            }
        }
    }
}

/* The Prometheus text: whether the daemon runs, the two times, then the status keys. */
static void put_prometheus(FILE* file, const char* state, time_t now) {
    char number[32];
    char key[128];
    char value[512];
    const char* line = module.status;
    put_family(file, "up", "gauge", "1 while the daemon runs; 0 once it has stopped in order.");
    put_sample(file, "up", NULL, NULL, strcmp(state, "running") == 0 ? "1" : "0");
    snprintf(number, sizeof(number), "%ld", (long)now);
    put_family(file, "status_updated_timestamp_seconds", "gauge", "When this file was written, in seconds since 1970.");
    put_sample(file, "status_updated_timestamp_seconds", NULL, NULL, number);
    snprintf(number, sizeof(number), "%ld", (long)module.changed);
    put_family(file, "status_changed_timestamp_seconds", "gauge",
               "When the application status last changed, in seconds since 1970.");
    put_sample(file, "status_changed_timestamp_seconds", NULL, NULL, number);
    /* The status as taken: "key=value" lines, no "=" in a key, no line break in a value. */
    while (next_entry(&line, key, sizeof(key), value, sizeof(value))) {
        if (!family_of(key)) put_metric(file, key, value);
    }
    put_families(file);
}

/* Writes the status file through a temporary file and a rename; 0, or -1 with the error set. */
static int write_status(const char* state) {
    char temporary[4096];
    char updated[32];
    char changed[32];
    time_t now = time(NULL);
    FILE* file;
    int fd;
    int failed;
    if (!module.path || !module.status) return 0;
    if (snprintf(temporary, sizeof(temporary), "%s.tmp", module.path) >= (int)sizeof(temporary)) {
        set_error("status file name too long: %s", module.path);
        return -1;
    }
    utc_text(now, updated, sizeof(updated));
    utc_text(module.changed, changed, sizeof(changed));
    fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
    /* The daemon's umask may keep its logs private; the status is meant for others to read. */
    file = fd >= 0 && fchmod(fd, FILE_MODE) == 0 ? fdopen(fd, "w") : NULL;
    if (!file) {
        set_error("cannot write status file %s: %s", temporary, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    if (module.prometheus) {
        put_prometheus(file, state, now);
    } else {
        fprintf(file, "state=%s\npid=%ld\nupdated=%s\nupdatedEpoch=%ld\nchanged=%s\nchangedEpoch=%ld\n%s", state,
                (long)getpid(), updated, (long)now, changed, (long)module.changed, module.status);
    }
    failed = fflush(file) != 0 || fsync(fileno(file)) != 0;
    if (fclose(file) != 0) failed = 1;
    if (failed || rename(temporary, module.path) != 0) {
        set_error("cannot write status file %s: %s", module.path, strerror(errno));
        unlink(temporary);
        return -1;
    }
    return 0;
}

/* Whether two statuses ("key=value" lines) differ at most in their counts: the same keys, and the
   same values except where both are numbers. A count (or a sum of times) that moves is no change of
   state. */
static int same_states(const char* a, const char* b) {
    while (*a && *b) {
        size_t lengthA = strcspn(a, "\n");
        size_t lengthB = strcspn(b, "\n");
        size_t keyA = strcspn(a, "=");
        size_t keyB = strcspn(b, "=");
        if (keyA >= lengthA || keyA != keyB || strncmp(a, b, keyA) != 0) return 0;
        if (lengthA != lengthB || strncmp(a, b, lengthA) != 0) {
            char valueA[64];
            char valueB[64];
            if (lengthA - keyA > sizeof(valueA) || lengthB - keyB > sizeof(valueB)) return 0;
            snprintf(valueA, sizeof(valueA), "%.*s", (int)(lengthA - keyA - 1), a + keyA + 1);
            snprintf(valueB, sizeof(valueB), "%.*s", (int)(lengthB - keyB - 1), b + keyB + 1);
            if (!plain_number(valueA) || !plain_number(valueB)) return 0;
        }
        a += lengthA + (a[lengthA] ? 1 : 0);
        b += lengthB + (b[lengthB] ? 1 : 0);
    }
    return !*a && !*b;
}

/* Takes the current status; 1 when it differs from the last one, 0 when not, -1 without memory.
   "changed" moves only when more than a count changed. */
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
    if (!module.status || !same_states(module.status, status)) module.changed = time(NULL);
    free(module.status);
    module.status = status;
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

/* A configuration handed over after the start (as with -loadModules), or read again on SIGHUP,
   may name other settings: the new times apply from now, and the file is written at once in the
   new form. A file that moved is removed from its old place, where it would only grow old (and
   two files of one service would give node_exporter the same series twice). Settings it cannot
   take (an unknown format) leave the running ones in force, with the error kept. */
static int settings_changed(const char* name, void* userdata) {
    char* previous = module.path ? strdup(module.path) : NULL; /* where the file was; malloc'd */
    (void)name;
    (void)userdata;
    if (read_settings() != 0) {
        free(previous);
        return -1;
    }
    if (previous && strcmp(previous, module.path) != 0) unlink(previous);
    free(previous);
    host.start_timer(host.handle, module.pollTimer, module.poll, NULL);
    host.start_timer(host.handle, module.refreshTimer, module.refresh, NULL);
    if (take_status() < 0) return -1;
    return write_status("running");
}

/* Observes the settings notifications not yet observed. */
static void observe_settings(void) {
    size_t i;
    for (i = 0; i < SETTINGS_NOTIFICATIONS; i++) {
        if (module.observing & (1 << i)) continue;
        if (host.add_notification_observer(host.handle, settings_notifications[i], settings_changed) == QV_OK) {
            module.observing |= 1 << i;
        }
    }
}

static void stop_observing_settings(void) {
    size_t i;
    for (i = 0; i < SETTINGS_NOTIFICATIONS; i++) {
        if (module.observing & (1 << i)) host.remove_notification_observer(host.handle, settings_notifications[i]);
    }
    module.observing = 0;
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
    observe_settings();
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
    stop_observing_settings();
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
    free(module.service);
    module.path = NULL;
    module.status = NULL;
    module.service = NULL;
    return 0;
}

const char* mod_last_error(void) {
    return module.error[0] ? module.error : NULL;
}
