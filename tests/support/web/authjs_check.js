// A real sign-in client (@supabase/auth-js, from third_party/authjs) against the
// fake sign-in service: a one-time code by e-mail, its verification, a refresh,
// the session read back and sign-out. Prints one JSON line: what each step got.
// usage: node authjs_check.js SERVICE_URL ANON_KEY LOG EMAIL [ROUNDS]  (NODE_EXTRA_CA_CERTS names the test CA)
// With ROUNDS, it also times getSession and refreshSession that many times each
// and adds their medians in milliseconds ("get_ms", "refresh_ms").
const fs = require("fs");
const path = require("path");
const { GoTrueClient } = require(path.join(__dirname, "../../../third_party/authjs/node_modules/@supabase/auth-js"));

const [url, anon, log, email, rounds] = process.argv.slice(2);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), removeItem: (k) => m.delete(k) };
}

(async () => {
  const out = {};
  const client = new GoTrueClient({
    url: url + "/auth/v1", headers: { apikey: anon }, storage: memoryStorage(), autoRefreshToken: false,
    persistSession: true, flowType: "implicit",
  });
  const otp = await client.signInWithOtp({ email });
  out.otp = otp.error ? String(otp.error.message) : "ok";
  const sent = fs.readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l))
    .filter((r) => r.path === "/auth/v1/otp" && r.email_code).pop();
  const verified = await client.verifyOtp({ email, token: sent ? sent.email_code : "", type: "email" });
  out.verify = verified.error ? String(verified.error.message) : verified.data.session.user.email;
  const first = verified.data.session;
  const refreshed = await client.refreshSession();
  out.refresh = refreshed.error ? String(refreshed.error.message)
    : refreshed.data.session.refresh_token !== first.refresh_token ? "rotated" : "same";
  const got = await client.getSession();
  out.session = got.data.session && got.data.session.access_token === refreshed.data.session.access_token
    ? "current" : "other";
  // The spent refresh token is refused, as a rotating service must.
  const again = await client.refreshSession({ refresh_token: first.refresh_token });
  out.reuse = again.error ? "refused" : "accepted";
  if (rounds) {
    const gets = [], refreshes = [];
    for (let i = 0; i < Number(rounds); ++i) {
      let t = process.hrtime.bigint();
      await client.getSession();
      gets.push(Number(process.hrtime.bigint() - t) / 1e6);
      t = process.hrtime.bigint();
      await client.refreshSession();
      refreshes.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    out.get_ms = median(gets);
    out.refresh_ms = median(refreshes);
  }
  const out_ = await client.signOut();
  out.sign_out = out_.error ? String(out_.error.message) : "ok";
  console.log(JSON.stringify(out));
})().catch((e) => { console.log(JSON.stringify({ thrown: String(e) })); });
