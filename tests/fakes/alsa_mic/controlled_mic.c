/* A capture device the tests control, as an ALSA external (ioplug) plugin: 16-bit mono at the
 * rate asked for, paced by the clock like a sound card. The first word of the control file
 * (config key "control") says what it does, read anew on every call:
 *   tone     a 440 Hz tone (the default, also without a control file)
 *   silence  zeros
 *   stall    the hardware pointer stops: no frames, no poll wake-ups
 *   fail     every call fails with -ENODEV, and so does opening it: a pulled USB microphone
 * Each open and each failed call appends a line ("open", "fail <call>") to "<control>.log", so
 * a test can count how often the program came back to a device that is gone. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum mode { MODE_TONE, MODE_SILENCE, MODE_STALL, MODE_FAIL };

struct mic {
    snd_pcm_ioplug_t io;
    char control[4096];
    char log[4200];
    int timer;
    double last_tick;            /* seconds, monotonic */
    double pending;              /* frames produced but not yet whole */
    snd_pcm_uframes_t produced;  /* frames the "hardware" has captured since prepare */
    unsigned long long phase;    /* sample index of the next frame handed out */
};

static double now_sec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static enum mode read_mode(const char* control) {
    char word[32] = {0};
    FILE* f = fopen(control, "r");
    if (!f) return MODE_TONE;
    if (fscanf(f, "%31s", word) != 1) word[0] = 0;
    fclose(f);
    if (strcmp(word, "silence") == 0) return MODE_SILENCE;
    if (strcmp(word, "stall") == 0) return MODE_STALL;
    if (strcmp(word, "fail") == 0) return MODE_FAIL;
    return MODE_TONE;
}

static void note(const char* log, const char* what) {
    FILE* f = fopen(log, "a");
    if (!f) return;
    fprintf(f, "%s\n", what);
    fclose(f);
}

static int failed(struct mic* m, const char* call) {
    char line[64];
    snprintf(line, sizeof line, "fail %s", call);
    note(m->log, line);
    return -ENODEV;
}

/* Advances the hardware position by the time since the last call (not while stalled), never
 * more than one buffer ahead of the reader: frames the reader was too late for are lost. */
static void advance(struct mic* m, enum mode mode) {
    const double t = now_sec();
    if (mode != MODE_STALL) {
        m->pending += (t - m->last_tick) * m->io.rate;
        const snd_pcm_uframes_t whole = (snd_pcm_uframes_t)m->pending;
        m->pending -= (double)whole;
        m->produced += whole;
        const snd_pcm_uframes_t cap = m->io.appl_ptr + m->io.buffer_size - 1;
        if (m->produced > cap) m->produced = cap;
    }
    m->last_tick = t;
}

static int arm_timer(struct mic* m, int on) {
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (on && m->io.rate) {
        const long ns = (long)(1e9 * (double)m->io.period_size / m->io.rate);
        its.it_interval.tv_sec = ns / 1000000000L;
        its.it_interval.tv_nsec = ns % 1000000000L;
        its.it_value = its.it_interval;
    }
    return timerfd_settime(m->timer, 0, &its, NULL) == 0 ? 0 : -errno;
}

static int mic_prepare(snd_pcm_ioplug_t* io) {
    struct mic* m = io->private_data;
    if (read_mode(m->control) == MODE_FAIL) return failed(m, "prepare");
    m->produced = 0;
    m->pending = 0;
    m->last_tick = now_sec();
    return 0;
}

static int mic_start(snd_pcm_ioplug_t* io) {
    struct mic* m = io->private_data;
    if (read_mode(m->control) == MODE_FAIL) return failed(m, "start");
    m->last_tick = now_sec();
    return arm_timer(m, 1);
}

static int mic_stop(snd_pcm_ioplug_t* io) {
    struct mic* m = io->private_data;
    return arm_timer(m, 0);
}

static snd_pcm_sframes_t mic_pointer(snd_pcm_ioplug_t* io) {
    struct mic* m = io->private_data;
    const enum mode mode = read_mode(m->control);
    if (mode == MODE_FAIL) return failed(m, "pointer");
    advance(m, mode);
    return (snd_pcm_sframes_t)(m->produced % io->buffer_size);
}

static snd_pcm_sframes_t mic_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct mic* m = io->private_data;
    const enum mode mode = read_mode(m->control);
    if (mode == MODE_FAIL) return failed(m, "transfer");
    char* base = (char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    const unsigned step = areas[0].step / 8;
    for (snd_pcm_uframes_t i = 0; i < size; ++i, ++m->phase) {
        short v = 0;
        if (mode == MODE_TONE) v = (short)(3000.0 * sin(2.0 * M_PI * 440.0 * (double)m->phase / io->rate));
        memcpy(base + i * step, &v, sizeof v);
    }
    return (snd_pcm_sframes_t)size;
}

static int mic_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    struct mic* m = io->private_data;
    unsigned long long ticks;
    (void)pfd;
    (void)nfds;
    if (read(m->timer, &ticks, sizeof ticks) < 0) { /* not expired yet */ }
    const enum mode mode = read_mode(m->control);
    if (mode == MODE_FAIL) {
        /* As a disconnected card answers: an error event, no error code. A reader blocked in
         * PortAudio's read takes it for an overrun and retries for ever. */
        failed(m, "poll");
        *revents = POLLERR;
        return 0;
    }
    advance(m, mode);
    *revents = m->produced - io->appl_ptr >= io->period_size ? POLLIN : 0;
    return 0;
}

static int mic_close(snd_pcm_ioplug_t* io) {
    struct mic* m = io->private_data;
    close(m->timer);
    free(m);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = mic_start,
    .stop = mic_stop,
    .pointer = mic_pointer,
    .transfer = mic_transfer,
    .close = mic_close,
    .prepare = mic_prepare,
    .poll_revents = mic_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED,
                                          SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 4, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 65536)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024, 1024 * 1024);
}

SND_PCM_PLUGIN_DEFINE_FUNC(zandrel_mic) {
    const char* control = "";
    snd_config_iterator_t i, next;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "control") == 0 && snd_config_get_string(n, &control) >= 0) continue;
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -ENOENT;

    struct mic* m = calloc(1, sizeof *m);
    if (!m) return -ENOMEM;
    snprintf(m->control, sizeof m->control, "%s", control);
    snprintf(m->log, sizeof m->log, "%s.log", control);
    if (read_mode(m->control) == MODE_FAIL) {
        note(m->log, "fail open");
        free(m);
        return -ENODEV;
    }
    note(m->log, "open");
    m->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m->timer < 0) {
        free(m);
        return -errno;
    }
    m->io.version = SND_PCM_IOPLUG_VERSION;
    m->io.name = "Controlled test microphone";
    m->io.callback = &callbacks;
    m->io.private_data = m;
    m->io.poll_fd = m->timer;
    m->io.poll_events = POLLIN;
    m->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&m->io, name, stream, mode);
    if (err < 0) {
        close(m->timer);
        free(m);
        return err;
    }
    if ((err = set_constraints(&m->io)) < 0) {
        snd_pcm_ioplug_delete(&m->io);
        return err;
    }
    *pcmp = m->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(zandrel_mic);
