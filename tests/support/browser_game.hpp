// A small browser game and the scripts that play it: keys and a click raise
// the score, typed text is kept across a reload, two fingers are noticed.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/snapshots/file_entry.hpp"

namespace tarn_test::browser_game {

inline const std::string SOURCES(64, 'a');

// The script is loaded in the head, before the body exists, so GAME_JS puts its work off until
// DOMContentLoaded. The autofocus lets a script type a name without clicking the input first.
inline const char* INDEX = R"(<!doctype html>
<html><head><title>Tap game</title><script src="game.js"></script></head>
<body><h1 id="score">Score 0</h1><input id="name" autofocus><p id="saved"></p><p id="touch">No touch</p>
<img src="sprite.png" width="8" height="8"></body></html>
)";

// The score lives only in a variable, so a reload sets it back to 0, while the name comes back
// from localStorage. Each touchend appends " released" to whatever the line already says.
inline const char* GAME_JS = R"(let score = 0;
addEventListener('DOMContentLoaded', () => {
  const show = () => { document.getElementById('score').textContent = 'Score ' + score; };
  addEventListener('keydown', (e) => { if (e.key === ' ') { score += 1; show(); } });
  addEventListener('mousedown', () => { score += 10; show(); });
  const saved = localStorage.getItem('name');
  document.getElementById('saved').textContent = saved ? 'Saved ' + saved : 'Nothing saved';
  const input = document.getElementById('name');
  input.addEventListener('input', () => localStorage.setItem('name', input.value));
  addEventListener('touchstart', (e) => {
    if (e.touches.length >= 2) document.getElementById('touch').textContent = 'Two fingers';
  });
  addEventListener('touchend', () => { document.getElementById('touch').textContent += ' released'; });
});
)";

// A page that throws, floods the console and reaches for another host.
inline const char* HOSTILE_JS = R"(
for (let i = 0; i < 200; i++) console.error('flood ' + i);
fetch('http://10.12.34.56/beacon').catch(() => {});
throw new Error('boom at start');
)";

// A 1x1 PNG.
inline std::string sprite_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the data holds zero bytes; built from the pointer alone, the
  // string would end at the first of them.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The hostile part goes after the game's own code, so the game's DOMContentLoaded listener is
// registered before the throw ends the script. The page names its script and image relatively, so
// all three files sit in one folder.
inline std::vector<tarn_engine::sandbox::docker::FileEntry> game_files(bool hostile = false) {
  std::string js = GAME_JS;
  if (hostile) js += HOSTILE_JS;
  return {{"index.html", INDEX, 0644}, {"game.js", js, 0644}, {"sprite.png", sprite_png(), 0644}};
}

inline nlohmann::json shot(const std::string& label) { return {{"type", "screenshot"}, {"label", label}}; }
inline nlohmann::json assert_text(const std::string& t) { return {{"type", "assert_text"}, {"text", t}}; }

// Space adds 1 and the click adds 10, hence "Score 11". Space also lands in the focused input, so
// the stored name is "ada " with a blank at its end; the check after the reload looks for "Saved
// ada" as part of the text and still holds.
inline nlohmann::json desktop_script(const nlohmann::json& build_id, int width = 1280) {
  return {{"build_id", build_id},
          {"viewport", {{"width", width}, {"height", 800}}},
          {"timeout_ms", 20000},
          {"actions",
           {shot("before"),
            {{"type", "text"}, {"text", "ada"}},
            {{"type", "key"}, {"keys", {"Space"}}, {"duration_ms", 20}},
            {{"type", "pointer"}, {"phase", "click"}, {"x", 600}, {"y", 700}},
            {{"type", "observe"}},
            assert_text("Score 11"),
            {{"type", "reload"}},
            assert_text("Saved ada"),
            shot("after")}}};
}

// Two points go down at once, so the page sees two touches and writes "Two fingers". The up phase
// has an empty list because no finger remains, and the page then appends " released".
inline nlohmann::json narrow_script(const nlohmann::json& build_id, int width = 390) {
  return {{"build_id", build_id},
          {"viewport", {{"width", width}, {"height", 844}}},
          {"timeout_ms", 20000},
          {"actions",
           {shot("start"),
            {{"type", "touch"},
             {"phase", "down"},
             {"points", {{{"id", 1}, {"x", 100}, {"y", 400}}, {{"id", 2}, {"x", 200}, {"y", 400}}}}},
            assert_text("Two fingers"),
            {{"type", "touch"}, {"phase", "up"}, {"points", nlohmann::json::array()}},
            {{"type", "observe"}},
            assert_text("released"),
            shot("end")}}};
}

}  // namespace tarn_test::browser_game
