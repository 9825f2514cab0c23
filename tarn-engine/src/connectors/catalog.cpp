/*
 * Holds the fixed list of marketplace connectors and answers questions about it from static data,
 * without storage or network. Entries are found by a key derived from their name, or by their
 * broker toolkit through toolkit_key, which also makes keys for toolkits that are not listed.
 * prefers_broker picks the route to an entry from its url, toolkit and client id fields. Some
 * rules compare display names, so renaming an entry changes its key and may change its route or
 * permission text.
 */
#include "tarn-engine/src/connectors/catalog.hpp"

#include <array>

#include "tarn-engine/src/connectors/connectors.hpp"

namespace tarn_engine::connectors::catalog {

namespace {

// Adjacent literals join without a separator, so a line may break inside a scope: "search:read."
// and "users," give search:read.users. Each scope but the last needs its comma, and a space would
// become part of the value.
constexpr std::string_view SLACK_SCOPES =
    "search:read.public,search:read.private,search:read.mpim,search:read.im,search:read.files,search:read."
    "users,"
    "chat:write,channels:history,groups:history,mpim:history,im:history,canvases:read,canvases:write,users:"
    "read,"
    "users:read.email,reactions:write,emoji:read,files:read,channels:write,groups:write,im:write,mpim:write,"
    "channels:read,groups:read,im:read,mpim:read";

// Fields are set by position, so an empty {} must keep its place: the seventh is the url, the
// eighth the name of the client id variable, the tenth the toolkit. The array size must match the
// list: one entry too many does not compile, while one too few leaves an empty entry at the end.
// Order matters where two entries share a toolkit, as the Outlook ones do, because toolkit_key
// takes the first.
constexpr std::array<MarketplaceEntry, 22> ENTRIES{{
    {"Productivity",
     "Notion",
     "Search and work with your Notion workspace",
     "N",
     "https://www.notion.so",
     "connector-notion",
     "https://mcp.notion.com/mcp",
     {},
     {},
     {}},
    {"Productivity",
     "Linear",
     "Issues, projects and product planning",
     "L",
     "https://linear.app",
     "connector-linear",
     "https://mcp.linear.app/mcp",
     {},
     {},
     {}},
    {"Productivity",
     "Vercel",
     "Projects, deployments and runtime logs",
     "\u25b2",
     "https://vercel.com",
     "connector-vercel",
     "https://mcp.vercel.com",
     {},
     {},
     "vercel"},
    {"Creativity",
     "Figma",
     "Design context, assets and canvas workflows",
     "F",
     "https://www.figma.com",
     "connector-figma",
     "https://mcp.figma.com/mcp",
     {},
     {},
     "figma"},
    {"Creativity",
     "Canva",
     "Create, find and export Canva designs",
     "C",
     "https://www.canva.com",
     "connector-canva",
     "https://mcp.canva.com/mcp",
     {},
     {},
     "canva"},
    {"Developer tools",
     "Supabase",
     "Databases, projects, functions and docs",
     "S",
     "https://supabase.com",
     "connector-supabase",
     "https://mcp.supabase.com/mcp?read_only=true",
     {},
     {},
     {}},
    {"Developer tools",
     "GitHub",
     "Repositories, issues and pull requests",
     "G",
     "https://github.com/github/github-mcp-server",
     "connector-github",
     "https://api.githubcopilot.com/mcp/",
     "TARN_GITHUB_OAUTH_CLIENT_ID",
     {},
     "github"},
    {"Communication", "Slack", "Search conversations and collaborate", "S", "https://slack.com",
     "connector-slack", "https://mcp.slack.com/mcp", "TARN_SLACK_OAUTH_CLIENT_ID", SLACK_SCOPES, "slack"},
    {"Communication",
     "Microsoft Teams",
     "Messages, meetings and team context",
     "T",
     "https://www.microsoft.com/microsoft-teams",
     "connector-microsoft-teams",
     {},
     {},
     {},
     "microsoft_teams"},
    {"Communication",
     "Gmail",
     "Search mail and work with conversations",
     "G",
     "https://mail.google.com",
     "connector-gmail",
     {},
     {},
     {},
     "gmail"},
    {"Communication",
     "Outlook Email",
     "Mail, folders and Microsoft 365 context",
     "O",
     "https://outlook.office.com/mail",
     "connector-microsoft-outlook",
     {},
     {},
     {},
     "outlook"},
    {"Communication",
     "Zoom",
     "Meetings, recordings and transcripts",
     "Z",
     "https://zoom.us",
     "connector-zoom",
     {},
     {},
     {},
     "zoom"},
    {"Productivity",
     "Google Calendar",
     "Events, schedules and availability",
     "G",
     "https://calendar.google.com",
     "connector-google-calendar",
     {},
     {},
     {},
     "googlecalendar"},
    {"Productivity",
     "Outlook Calendar",
     "Microsoft 365 events and schedules",
     "O",
     "https://outlook.office.com/calendar",
     "connector-microsoft-outlook",
     {},
     {},
     {},
     "outlook"},
    {"Storage",
     "Dropbox",
     "Find and work with files in Dropbox (beta)",
     "D",
     "https://www.dropbox.com",
     "connector-dropbox",
     "https://mcp.dropbox.com/mcp",
     {},
     {},
     {}},
    {"Storage",
     "Box",
     "Search and work with enterprise content",
     "B",
     "https://www.box.com",
     "connector-box",
     {},
     {},
     {},
     "box"},
    {"Storage",
     "Google Drive",
     "Find and work with Drive files",
     "G",
     "https://drive.google.com",
     "connector-google-drive",
     {},
     {},
     {},
     "googledrive"},
    {"Storage",
     "SharePoint",
     "Sites, documents and Microsoft 365 content",
     "S",
     "https://www.microsoft.com/microsoft-365/sharepoint",
     "connector-microsoft-sharepoint",
     {},
     {},
     {},
     "share_point"},
    {"Business",
     "Stripe",
     "Payments, customers and subscriptions",
     "S",
     "https://stripe.com",
     "connector-stripe",
     "https://mcp.stripe.com",
     {},
     {},
     {}},
    {"Business",
     "HubSpot",
     "CRM, contacts and sales activity",
     "H",
     "https://www.hubspot.com",
     "connector-hubspot",
     {},
     {},
     {},
     "hubspot"},
    {"Research",
     "Consensus",
     "Evidence-backed academic research",
     "C",
     "https://consensus.app",
     "connector-consensus",
     "https://mcp.consensus.app/mcp",
     {},
     {},
     {}},
    {"Developer tools",
     "OpenAI Developers",
     "OpenAI platform documentation and developer resources",
     "O",
     "https://developers.openai.com",
     "openai-mark",
     "https://developers.openai.com/mcp",
     {},
     {},
     {},
     false},
}};

}  // namespace

std::span<const MarketplaceEntry> entries() { return ENTRIES; }

// The qualifier is needed: a bare server_key here would name this function and call itself without
// end.
std::string server_key(std::string_view name) { return connectors::server_key(name); }

// Derives the key of each entry until one matches. The pointer refers to static data, so it stays
// valid and the caller must not free it; a key outside the catalog gives null.
const MarketplaceEntry* entry(std::string_view key) {
  for (const auto& e : ENTRIES)
    if (server_key(e.name) == key) return &e;
  return nullptr;
}

bool prefers_broker(const MarketplaceEntry& e) {
  // The tests run in this order: no toolkit rules the broker out, even without a url, and a
  // toolkit without a url leaves only the broker. Notion is therefore called directly and Gmail
  // through the broker. GitHub and Slack have both and get as far as the last test, which sends
  // them to the broker because they name a client id.
  if (!e.toolkit) return false;
  if (!e.url) return true;
  // Reached through the broker although they publish an endpoint.
  if (e.name == "Vercel" || e.name == "Figma" || e.name == "Canva") return true;
  // No client id is ever available, so an entry that needs one goes through
  // the broker.
  return e.client_id_env.has_value();
}

// Gives none even for entries that name a variable. prefers_broker counts on this, so the two must
// change together.
std::optional<std::string> oauth_client_id(const MarketplaceEntry&) { return std::nullopt; }

std::vector<std::string> permissions(const MarketplaceEntry& e) {
  // This text puts SLACK_SCOPES into words for the user, so a change to the scopes needs a
  // matching change here.
  if (e.name == "Slack")
    return {"Search public channels, private channels, group DMs and DMs you can access",
            "Search and read files, members, profiles and email addresses",
            "Read channel, private-channel and direct-message history",
            "Send messages and create public, private, direct and group-DM conversations",
            "Create, read and update canvases",
            "Add reactions and list channels, members and emoji"};
  return {"Access the provider data you approve on its authorization page",
          "The Agent uses only the tools you approve, in tasks you turn Plugins on for"};
}

}  // namespace tarn_engine::connectors::catalog

namespace tarn_engine::connectors {

// Gives a listed toolkit the key of its catalog entry, so both names lead to the same connector.
// For other slugs it builds a key with the prefix tk-, single dashes and at most 32 bytes.
std::string toolkit_key(std::string_view slug) {
  for (const auto& e : catalog::entries())
    if (e.toolkit == slug) return catalog::server_key(e.name);
  std::string key = "tk-";
  for (char c : slug) key.push_back(c == '_' ? '-' : c);
  // Runs of dashes shrink to one: the slug my__app_ becomes tk-my--app-, then tk-my-app-, and the
  // trim at the end leaves tk-my-app.
  std::string out;
  for (char c : key)
    if (!(c == '-' && !out.empty() && out.back() == '-')) out.push_back(c);
  if (out.size() > 32) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no character
    // is split. If a two-byte character fills bytes 31 and 32, the cut moves from 32 to 31 and the
    // whole character goes. Reading out[32] is within bounds because the size is above 32.
    std::size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Trailing dashes are removed after the cut, since the cut itself can leave one at the end. An
  // empty slug ends as tk.
  return out;
}

}  // namespace tarn_engine::connectors
