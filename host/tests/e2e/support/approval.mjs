// The approval page, as a user's browser uses it: sign in, approve (HTTP with a cookie jar).
import { SERVICE_ORIGIN } from "./service.mjs";

function hidden(html, name) {
  const m = new RegExp(`name="${name}" value="([^"]*)"`).exec(html);
  return m ? m[1].replace(/&amp;/g, "&").replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">") : null;
}

/**
 * Opens `url` (an approval URL the radio opened, or a bare code), signs in as
 * `account` and presses Approve. Returns the final page's text; throws when a
 * step answers with something other than the expected page.
 */
export async function approveInBrowser(urlOrCode, { username, password }, { decision = "approve" } = {}) {
  const url = urlOrCode.includes("://") ? urlOrCode : `${SERVICE_ORIGIN}/radio/pair?code=${encodeURIComponent(urlOrCode)}`;
  const origin = new URL(url).origin;
  const jar = new Map();
  const cookieHeader = () => [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
  const request = async (target, init = {}) => {
    const res = await fetch(new URL(target, origin), {
      ...init,
      redirect: "manual",
      headers: { ...(init.headers ?? {}), ...(jar.size ? { cookie: cookieHeader() } : {}) },
    });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(";");
      const eq = pair.indexOf("=");
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    return { status: res.status, location: res.headers.get("location"), text: await res.text() };
  };
  const form = (fields) => ({
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields).toString(),
  });

  const signIn = await request(url);
  const code = hidden(signIn.text, "code");
  if (signIn.status !== 200 || code === null) throw new Error(`approval page ${signIn.status}: ${signIn.text}`);
  const login = await request("/radio/pair/login", form({ code, username, password }));
  if (login.status !== 303 || !login.location) throw new Error(`sign-in ${login.status}: ${login.text}`);
  const approvePage = await request(login.location);
  const csrf = hidden(approvePage.text, "csrf");
  if (approvePage.status !== 200 || csrf === null) throw new Error(`approve page ${approvePage.status}: ${approvePage.text}`);
  const done = await request("/radio/pair/decide", form({ code: hidden(approvePage.text, "code"), csrf, decision }));
  if (done.status !== 200) throw new Error(`decision ${done.status}: ${done.text}`);
  return done.text.replace(/<head>[^]*<\/head>/, "").replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
}

