/*
 * Picks the interface language, English or Spanish, and turns text keys into the strings shown.
 * One constant table of rows feeds two forms, each built once on first use: a hash lookup that tr
 * reads and an ordered list for callers that want the whole table. A stored setting is first
 * reduced to auto, en or es; auto is then replaced by asking the system's display language, the
 * environment variables and the process locale, in that order, with DEFAULT as the last resort. tr
 * expects the resolved code, takes the text for it and fills in the placeholders.
 */
#include "gui/zandrel_i18n.h"

#include "branding/zandrel_config.h"
#include "llm/py_text.h"
#include "platform/os_layer.h"
#include "platform/text.h"

#include <algorithm>
#include <clocale>
#include <locale>
#include <optional>
#include <unordered_map>

namespace zandrel_i18n {

namespace {

// One text in both languages. Rows are filled by position, so the order key, English, Spanish must
// match the fields, and a row must give all three: a missing text would be a null pointer, from
// which no std::string can be built.
struct Row {
    const char* key;
    const char* en;
    const char* es;
};

// clang-format off
const Row kRows[] = {
    {"send", "Send", "Enviar"},
    {"goodbye", "Goodbye", "Adiós"},
    {"search_results", "Search results:", "Resultados de búsqueda:"},
    {"model", "Model:", "Modelo:"},
    {"model_large", "Large", "Grande"},
    {"model_small", "Small", "Pequeño"},
    {"theme", "Theme:", "Tema:"},
    {"theme_default", "Default", "Predeterminado"},
    {"backup", "Backup", "Copia de seguridad"},
    {"settings", "Settings…", "Configuración…"},
    {"settings_title", "KELVA™ AI Settings", "Configuración de KELVA™ AI"},
    {"close", "Close", "Cerrar"},
    {"general", "General", "General"},
    {"sync", "Portal sync", "Sincronización del portal"},
    {"updates", "Updates", "Actualizaciones"},
    {"advanced", "Advanced", "Avanzado"},
    {"update_enabled", "Check for updates automatically", "Buscar actualizaciones automáticamente"},
    {"update_interval", "Check interval (hours):", "Intervalo de búsqueda (horas):"},
    {"update_channel", "Auto-update channel:", "Canal de actualización automática:"},
    {"update_check_now", "Check now", "Buscar ahora"},
    {"update_last_check", "Last check: {value}", "Última búsqueda: {value}"},
    {"update_first_run_title", "Check for updates?", "¿Buscar actualizaciones?"},
    {"update_first_run_msg",
     "KELVA™ AI can check once a day for a newer release. Nothing is sent and checks stay off unless you agree. Enable automatic update checks?",
     "KELVA™ AI puede buscar una versión nueva una vez al día. No se envía ningún dato y la búsqueda permanece desactivada salvo que aceptes. ¿Activar la búsqueda automática de actualizaciones?"},
    {"update_available_title", "Update available", "Actualización disponible"},
    {"update_available_msg", "Version {version} is available.\n\n{notes}", "La versión {version} está disponible.\n\n{notes}"},
    {"update_open_download", "Open download page", "Abrir página de descarga"},
    {"update_later", "Later", "Ahora no"},
    {"update_turn_off", "Stop checking", "Dejar de buscar"},
    {"custom_models_sync", "Sync portal-assigned custom model", "Sincronizar modelo personalizado del portal"},
    {"oww_sync", "Sync custom wake word / assistant name", "Sincronizar palabra de activación / nombre de la IA"},
    {"wake_word_source", "Wake word:", "Palabra de activación:"},
    {"wake_word_portal", "Use portal assignment (if any)", "Usar la asignada por el portal (si hay)"},
    {"wake_word_default", "Hey Tavio (default)", "Hey Tavio (predeterminada)"},
    {"restart_note", "Takes effect after a restart.", "Se aplica después de reiniciar."},
    {"privacy_policy", "Privacy Policy", "Política de privacidad"},
    {"utility", "Utility", "Utilidades"},
    {"language", "Language:", "Idioma:"},
    {"language_auto", "Auto", "Automático"},
    {"language_en", "English", "Inglés"},
    {"language_es", "Español", "Español"},
    {"voice_en", "English voice:", "Voz en inglés:"},
    {"voice_es", "Spanish voice:", "Voz en español:"},
    {"voice_system", "System default", "Predeterminada del sistema"},
    {"voice_auto_es", "Auto (best Spanish)", "Automática (mejor español)"},
    {"voice_test_en", "Test English voice", "Probar voz en inglés"},
    {"voice_test_es", "Test Spanish voice", "Probar voz en español"},
    {"voice_restart_note", "Applies immediately; restart if a voice is missing.", "Se aplica de inmediato; reinicia si falta una voz."},
    {"voice", "Voice latency", "Latencia de voz"},
    {"voice_ack", "Wake acknowledgment:", "Confirmación de activación:"},
    {"voice_ack_beep", "Short beep", "Pitido corto"},
    {"voice_ack_speech", "Say \"Yes?\"", "Decir «¿Sí?»"},
    {"voice_ack_off", "Silent", "Silenciosa"},
    {"capture_silence", "End speech after silence:", "Terminar al callar:"},
    {"capture_silence_fast", "Fast (1.0s)", "Rápido (1,0 s)"},
    {"capture_silence_balanced", "Balanced (1.5s)", "Equilibrado (1,5 s)"},
    {"capture_silence_natural", "Natural (3.0s)", "Natural (3,0 s)"},
    {"capture_settle", "Wake echo lead-in:", "Espera del eco de activación:"},
    {"settle_off", "Off (0s)", "Desactivada (0 s)"},
    {"settle_short", "Default (0.35s)", "Predeterminada (0,35 s)"},
    {"settle_default", "Long (0.5s)", "Larga (0,5 s)"},
    {"asr_language", "Speech language:", "Idioma de voz:"},
    {"asr_beam", "Speech accuracy:", "Precisión de reconocimiento:"},
    {"asr_beam_fast", "Fastest (greedy)", "Más rápido (avaricioso)"},
    {"asr_beam_balanced", "Balanced", "Equilibrado"},
    {"asr_beam_accurate", "Most accurate (slow)", "Más preciso (lento)"},
    {"utility_note",
     "Kelvalog ON: show 'Wake word score' + verbose log lines.\n\nFuture: story-image generation previews and tools.",
     "Kelvalog ON: muestra la puntuación de la palabra de activación y líneas detalladas del registro.\n\nPróximamente: vistas previas de imágenes de historias y herramientas."},
    {"backup_key", "Key", "Clave"},
    {"backup_seed", "Seed", "Semilla"},
    {"backup_restore", "Restore", "Restauración"},
    {"backup_restore_test", "Restore test", "Prueba de restauración"},
    {"backup_backups", "Backups", "Copias"},
    {"backup_last", "Last", "Última"},
    {"backup_commands", "Commands", "Comandos"},
    {"backup_ready", "ready", "lista"},
    {"backup_not_created", "not created", "no creada"},
    {"backup_lost", "lost or damaged", "perdida o dañada"},
    {"backup_confirmed", "confirmed", "confirmada"},
    {"backup_pending", "pending", "pendiente"},
    {"backup_tested", "tested", "probada"},
    {"backup_not_tested", "not tested", "sin probar"},
    {"backup_never", "never", "nunca"},
    {"backup_every_days", "every {days} days", "cada {days} días"},
    {"backup_count", "{count} backup(s)", "{count} copia(s)"},
    {"backup_not_setup", "Not set up — click for /backup setup", "Sin configurar: haz clic para /backup setup"},
    {"backup_cmd_hint", "/backup setup · /backup now · /backup test", "/backup setup · /backup now · /backup test"},
    {"backup_nag_setup",
     "Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.",
     "Tus conversaciones y memoria aún no están protegidas. Ejecuta /backup setup para crear tu semilla de recuperación."},
    {"backup_nag_seed",
     "Have you written down your recovery seed? Get it with /backup seed, then confirm with /backup confirm.",
     "¿Ya anotaste tu semilla de recuperación? Obténla con /backup seed y confírmala con /backup confirm."},
    {"backup_key_lost",
     "Your backup key was lost or damaged, so backups are paused. Run /backup setup to make a new key and write down its new recovery words; earlier words do not open new backups.",
     "Tu clave de copia de seguridad se perdió o está dañada, así que las copias están en pausa. Ejecuta /backup setup para crear una clave nueva y anota sus nuevas palabras de recuperación; las palabras anteriores no abren las copias nuevas."},
    {"backup_key_replaced",
     "Your backup key was replaced: earlier recovery words do not open new backups. Get the new words with /backup seed, then confirm with /backup confirm.",
     "Tu clave de copia de seguridad fue reemplazada: las palabras de recuperación anteriores no abren las copias nuevas. Obtén las nuevas con /backup seed y confírmalas con /backup confirm."},
    {"backup_nag_test",
     "Your backup key is confirmed — now run a test recovery (/backup test) so we know you can get your memory back. Scheduled backups stay paused until then.",
     "Tu clave de copia de seguridad está confirmada; ahora ejecuta una prueba de recuperación (/backup test) para saber que puedes recuperar tu memoria. Las copias programadas siguen en pausa hasta entonces."},
};
// clang-format on

using Table = std::unordered_map<std::string, std::string>;

// The table keyed by language, then by text key. The local static is built on the first call,
// under the language's guarantee that concurrent first callers wait for it, and is const
// afterwards, so the returned reference stays valid and can be read without locking.
const std::unordered_map<std::string, Table>& tables() {
    static const auto t = [] {
        std::unordered_map<std::string, Table> m;
        for (const Row& r : kRows) {
            // emplace keeps an entry that already exists, so if a key were listed twice the first
            // row would win here, while _translations would list both.
            m["en"].emplace(r.key, r.en);
            m["es"].emplace(r.key, r.es);
        }
        return m;
    }();
    return t;
}

// The comparison is exact and case-sensitive, so callers lower-case the code and cut off region
// and encoding first.
bool supported(const std::string& code) {
    return std::find(SUPPORTED.begin(), SUPPORTED.end(), code) != SUPPORTED.end();
}

// Returns the whole string when the character does not occur, so cuts can be chained without
// checking first.
std::string cut_before(std::string s, char c) {
    auto p = s.find(c);
    if (p != std::string::npos) s.resize(p);
    return s;
}

// Step 1: the display language's primary identifier (9 English, 10 Spanish).
std::optional<std::string> display_language() {
    auto id = os_layer::ui_language_primary_id();
    if (!id) return std::nullopt;
    // The low ten bits of a Windows language identifier hold the primary language and the bits
    // above them the regional variant. Masking makes the variants equal: 3082 & 1023 is 10,
    // Spanish, and 1033 & 1023 is 9, English.
    int primary = *id & 1023;
    if (primary == 10) return "es";
    if (primary == 9) return "en";
    // Another display language is not a final answer: no value lets _system_language go on to the
    // environment and the locale.
    return std::nullopt;
}

// Step 2: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that names a supported language.
std::optional<std::string> environment_language() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = os_layer::getenv(name);
        if (!v || v->empty()) continue;
        std::string code = *v;
        // Leaves what stands before the earliest of these separators: "es_MX.UTF-8" becomes
        // "es_MX" and then "es". For a colon-separated list only the first entry is looked at.
        for (char c : {':', '.', '_', '-'}) code = cut_before(code, c);
        code = text::lower(code);
        // An unsupported code does not end the search. With LC_ALL=C and LANG=es_ES, "c" is passed
        // over and LANG gives "es".
        if (supported(code)) return code;
    }
    return std::nullopt;
}

// Step 3: the language of the process's current locale, else of the user's default locale.
std::string locale_language() {
    std::string name;
    try {
        // A null second argument only queries the locale and changes nothing. The result is copied
        // at once because a later setlocale call may overwrite the buffer it points to.
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        std::string cur = current ? current : "";
        // C and POSIX are what a program has before it sets any locale, so they say nothing about
        // the user; the unnamed locale stands for the user's own default. Constructing it throws
        // when the environment names a locale the system lacks, and the catch below turns that
        // into an empty name.
        if (cur.empty() || cur == "C" || cur == "POSIX") cur = std::locale("").name();
        // "*" is what the standard library reports for a locale without a name.
        if (cur == "C" || cur == "POSIX" || cur == "*") cur.clear();
        name = cur;
    } catch (...) {
        name.clear();
    }
    // Both separators become one, so "es-ES" and "es_ES" each end as "es". The result may be empty
    // or unsupported; the caller checks it.
    name = text::replace_all(name, "-", "_");
    return text::lower(cut_before(name, '_'));
}

// One "{name}" substitution pass in the placeholder grammar of the table's texts; no value
// when a placeholder has no value or a brace is unmatched.
std::optional<std::string> substitute(const std::string& s, const Values& values) {
    // The text is scanned once and inserted values are not scanned again, so braces inside a value
    // come out as they are.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '{') {
            // A doubled brace stands for one literal brace and starts no placeholder.
            if (i + 1 < s.size() && s[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            auto close = s.find('}', i + 1);
            if (close == std::string::npos) return std::nullopt;
            // The name is everything up to the next closing brace. In "every {days} days" the
            // braces are at 6 and 11, so "days" is looked up, and setting i to 11 makes the loop
            // resume at the space after the brace.
            auto it = values.find(s.substr(i + 1, close - i - 1));
            if (it == values.end()) return std::nullopt;
            out += it->second.is_string() ? it->second.get<std::string>() : zandrel_tools::py_str(it->second);
            i = close;
        } else if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            // A lone closing brace rejects the whole text, as an unclosed opening one does, so a
            // half-filled string is not returned.
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The same texts as an ordered list, English first, with the keys in table order, which the hash
// lookup does not keep. Also built once and returned by reference.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& _translations() {
    static const auto t = [] {
        std::vector<std::pair<std::string, std::string>> en, es;
        for (const Row& r : kRows) {
            en.emplace_back(r.key, r.en);
            es.emplace_back(r.key, r.es);
        }
        return std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{{"en", en},
                                                                                                    {"es", es}};
    }();
    return t;
}

// Reduces any stored value to "auto", "en" or "es" and has no error result: an unknown value such
// as "fr" becomes "auto". resolve_language relies on there being just these three.
std::string normalize_setting(const Json& value) {
    std::string raw;
    // A value that does not count as true leaves raw empty, which the next test reads as "auto".
    if (zandrel_config::truthy(value)) raw = value.is_string() ? value.get<std::string>() : zandrel_tools::py_str(value);
    raw = text::lower(text::strip(raw));
    if (raw.empty() || raw == "auto" || raw == "system" || raw == "default") return "auto";
    // The prefix test accepts regional forms such as "es-MX" or "es_ES.UTF-8"; names like
    // "spanish" or "ingles" begin with other letters and need their own comparison.
    if (text::starts_with(raw, "es") || raw == "spanish" || raw == "español" || raw == "espanol") return "es";
    if (text::starts_with(raw, "en") || raw == "english" || raw == "inglés" || raw == "ingles") return "en";
    return "auto";
}

// The first step with an answer wins, so a display language of English or Spanish overrides the
// environment variables. Nothing is cached: each call asks the system again.
std::string _system_language() {
    if (auto d = display_language()) return *d;
    if (auto e = environment_language()) return *e;
    std::string code = locale_language();
    // The two steps above return only usable codes, but the locale's may be empty or any language,
    // so it is checked here.
    return supported(code) ? code : DEFAULT;
}

// An explicit choice is returned without consulting the system.
std::string resolve_language(const Json& setting) {
    std::string s = normalize_setting(setting);
    return s == "auto" ? _system_language() : s;
}

// A missing entry still gives something to show: an unknown language falls back to the English
// table, a key absent from the chosen table to the English text, and a key absent there too to the
// key itself. "auto" is not a table name, so passing it unresolved gives English.
std::string tr(const std::string& language, const std::string& key, const Values& values) {
    const auto& all = tables();
    auto lang = all.find(language);
    const Table& table = lang != all.end() ? lang->second : all.at("en");
    std::string text;
    if (auto it = table.find(key); it != table.end()) text = it->second;
    else if (auto en = all.at("en").find(key); en != all.at("en").end()) text = en->second;
    else text = key;
    // Without values the text is returned untouched, with its placeholders and any doubled braces
    // still in it.
    if (values.empty()) return text;
    // When substitution fails the raw text is shown: "Last check: {value}" keeps its placeholder
    // if "value" was not supplied.
    return substitute(text, values).value_or(text);
}

// Pairs of setting code and label, with the labels in the given language. The utility pane maps a
// chosen label back to its code by the first match, so the three labels must differ within each
// language.
std::vector<std::pair<std::string, std::string>> language_choices(const std::string& language) {
    return {{"auto", tr(language, "language_auto")}, {"en", tr(language, "language_en")}, {"es", tr(language, "language_es")}};
}

}  // namespace zandrel_i18n
