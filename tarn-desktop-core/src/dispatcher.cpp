
/*
 * Routes a method name and its JSON parameters to the engine operation that serves it, and returns
 * a JSON answer or a typed error. TABLE pairs names with operations, and the list of names offered
 * to clients is derived from it, so the two keep one order. dispatch runs dispatch_with over
 * TABLE: core.ping is answered on the spot, a request that cannot be served is refused, and
 * otherwise the row's operation is awaited on the engine held in EngineState. Small adapters cover
 * the operations that do not fit the serve template. The tables are constant, and the engine comes
 * in with each call.
 */
#include "tarn-desktop-core/src/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "domain/api/agent_requests.hpp"
#include "domain/api/automations.hpp"
#include "domain/api/candidates.hpp"
#include "domain/api/cloud.hpp"
#include "domain/api/connectors.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/documents.hpp"
#include "domain/api/events.hpp"
#include "domain/api/games.hpp"
#include "domain/api/git.hpp"
#include "domain/api/github.hpp"
#include "domain/api/goals.hpp"
#include "domain/api/imports.hpp"
#include "domain/api/index.hpp"
#include "domain/api/mcp.hpp"
#include "domain/api/mcp_hosts.hpp"
#include "domain/api/memory.hpp"
#include "domain/api/native.hpp"
#include "domain/api/operations.hpp"
#include "domain/api/params_records.hpp"
#include "domain/api/permission_settings.hpp"
#include "domain/api/person_requests.hpp"
#include "domain/api/personal.hpp"
#include "domain/api/ping.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/product.hpp"
#include "domain/api/sandbox.hpp"
#include "domain/api/sandbox_cleanup.hpp"
#include "domain/api/semantics.hpp"
#include "domain/api/skills.hpp"
#include "domain/api/snapshots.hpp"
#include "domain/api/storage.hpp"
#include "domain/api/studio.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/terminals.hpp"
#include "domain/api/threads.hpp"
#include "domain/api/transcript.hpp"
#include "domain/api/versions.hpp"
#include "domain/api/workspace.hpp"
#include "domain/api/worktrees.hpp"
#include "domain/json/writer.hpp"
#include "tarn-desktop-core/src/agent_methods.hpp"
#include "tarn-desktop-core/src/method_adapter.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-desktop-core/src/sandbox_methods.hpp"
#include "tarn-desktop-core/src/tasks_methods.hpp"
#include "tarn-engine/src/agent/changes/changes.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/event_log.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/github/github.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/native/native.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/sites/sites.hpp"
#include "tarn-engine/src/skills/other_agents/other_agents.hpp"
#include "tarn-engine/src/skills/personal/personal.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/skills/user_skills.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage_backup.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/threads/threads.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_desktop_core {

namespace asio = boost::asio;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::error::EngineError;

namespace {

using namespace tarn_domain::api;
using tarn_engine::Engine;
namespace candidates = tarn_engine::candidates;
namespace cloud = tarn_engine::cloud;
namespace connectors = tarn_engine::connectors;
namespace credentials = tarn_engine::credentials;
namespace documents = tarn_engine::documents;
namespace events = tarn_engine::events;
namespace git = tarn_engine::git;
namespace github = tarn_engine::github;
namespace worktrees = tarn_engine::worktrees;
namespace index = tarn_engine::index;
namespace mcp = tarn_engine::mcp;
namespace mcp_hosts = tarn_engine::mcp_hosts;
namespace memory = tarn_engine::memory;
namespace sites = tarn_engine::sites;
namespace skills = tarn_engine::skills;
namespace operations = tarn_engine::operations;
namespace other_agents = tarn_engine::other_agents;
namespace personal = tarn_engine::personal;
namespace user_skills = tarn_engine::user_skills;
namespace permissions = tarn_engine::permissions;
namespace preferences = tarn_engine::preferences;
namespace product = tarn_engine::product;
namespace snapshots = tarn_engine::snapshots;
namespace storage = tarn_engine::storage;
namespace studio = tarn_engine::studio;
namespace terminal = tarn_engine::terminal;
namespace tasks = tarn_engine::tasks;
namespace threads = tarn_engine::threads;
namespace agent = tarn_engine::agent;
namespace workspace = tarn_engine::workspace;

// The parts of the agent run lifecycle that serve methods of their own.
agent::RunRecords& agent_records(Engine& engine) { return engine.agent_runs().records(); }
// These accessors stand in for an Engine member pointer as the first argument of serve: the part
// is two calls away, agent_runs() and then threads(), which one member pointer cannot express.
// They return references, so ownership stays with the engine.
agent::Threads& agent_threads(Engine& engine) { return engine.agent_runs().threads(); }
// Used by the agent.rate row alone.
agent::Ratings& agent_ratings(Engine& engine) { return engine.agent_runs().ratings(); }
// Reaches the goals part for goal.get and goal.update, which sit near the end of TABLE, away from
// the other agent rows.
agent::goals::Goals& agent_goals(Engine& engine) { return engine.agent_runs().goals(); }
agent::versions::Versions& agent_versions(Engine& engine) { return engine.agent_runs().versions(); }
// Serves agent.changes, which is a read by TaskRef like agent.get and agent.transcript but is
// answered by a different part from either.
agent::changes::Changes& agent_changes(Engine& engine) { return engine.agent_runs().changes(); }

// The parts of skills and personal instructions that serve methods of their own.
user_skills::SkillFolders& skill_folders(Engine& engine) { return engine.skills().folders(); }
// Serves the three personal rows. skill.add and skill.list do not come through these accessors;
// they call the Skills object itself, while the skill.user rows go to its folders.
personal::Personal& personal_of(Engine& engine) { return engine.skills().personal(); }
// Serves import.scan and import.apply, whose names give no hint that they live under skills.
other_agents::OtherAgents& other_agents_of(Engine& engine) { return engine.skills().other_agents(); }

// The desktop engines keep no state: the list is made from the disk each time.
asio::awaitable<Result<nlohmann::json>> native_status_op(Engine&, std::string_view method,
                                                         nlohmann::json params, const CancellationToken&) {
  // Stray parameters are refused before any work is done; null and an empty object both pass. The
  // engine argument is left unnamed because nothing of it is used.
  CO_TRY(no_params(method, params));
  // status() is called inline and cannot report failure through a Result here, so once the
  // parameter check has passed this method has an answer.
  co_return to_value(NativeToolsResponse{tarn_engine::native::status()});
}
// Puts the operation together with its request and response types. The constexpr reference binds
// to an object with static storage, which is what lets TABLE take its address in a constant
// expression. The types named here have to be kept in step with the body above by hand, as nothing
// on this line derives them from it.
constexpr const Served& native_status = described<&native_status_op, NoParams, NativeToolsResponse>;

// A chat's likely scheduled task, drafted by a model; the schedules module
// sits below the product module and serves it as a free operation.
asio::awaitable<Result<nlohmann::json>> automations_draft_op(Engine& engine, std::string_view method,
                                                             nlohmann::json params,
                                                             const CancellationToken&) {
  // A request that does not parse ends the coroutine here, before the schedules module is called.
  auto request = CO_TRY(parse<AutomationDraftRequest>(method, std::move(params)));
  // The engine is passed as an argument because this is a free function, not a member of a part
  // that serve could reach. Only the thread id goes along; it is moved, so request.thread_id is
  // not to be read afterwards.
  auto drafted = co_await tarn_engine::schedules::automation_draft(engine, std::move(request.thread_id));
  // The inner CO_TRY takes the draft out of its Result first, so a failed draft returns its error
  // and to_value never runs on it.
  co_return to_value(CO_TRY(std::move(drafted)));
}
// The row for this entry is the last one in TABLE, apart from the other automations rows, which go
// through the product module.
constexpr const Served& automations_draft =
    described<&automations_draft_op, AutomationDraftRequest, AutomationDraft>;

// Every "game." method: the games module takes the name with the record and
// answers a bare value, which the wire wraps as {"value": ...}.
asio::awaitable<Result<nlohmann::json>> game_op(Engine& engine, std::string_view method,
                                                nlohmann::json params, const CancellationToken&) {
  // Game requests go through parse_large, which is awaited, where the other adapters here use the
  // immediate parse. The coroutine may therefore be suspended before the request exists, and the
  // text behind method must stay alive across that wait.
  auto parsing = parse_large<GameRequest>(method, std::move(params));
  auto parsed = co_await std::move(parsing);
  // parse_large yields a pair-like result on success. The request is its first member, and the
  // other member is not kept.
  auto request = CO_TRY(std::move(parsed)).first;
  // The name has to travel with the request because every game row in TABLE leads to this one
  // function: game.list and game.get differ only in the string passed here. It is copied into an
  // owned std::string, so the operation does not depend on the caller's view.
  auto serving = engine.games().game_request(std::string(method), std::move(request));
  auto value = co_await std::move(serving);
  // Awaited before value is examined, so a failed operation passes through this step just as a
  // successful one does. Moving it below the CO_TRY would skip it on errors.
  co_await tarn_engine::runtime::operation_returned();
  // CO_TRY sits inside the braces, so on failure the coroutine returns the error before a
  // GameResponse is made. On success the bare value becomes the response's single member.
  auto making = value_of(GameResponse{CO_TRY(std::move(value))});
  // The conversion to JSON is itself awaited, unlike the direct to_value calls in the two adapters
  // above, so there is a further suspension point after the game operation has finished.
  co_return co_await std::move(making);
}
// One record shared by all the game rows. A new game method needs a row with its name and this
// same pointer, and the games module has to know the name; no new adapter is needed.
constexpr const Served& game_method = described<&game_op, GameRequest, GameResponse>;

// The method table, in the order the client is offered it: the protocol's
// method order, so a new method goes in at its place in that order, not at the
// end. A name is served only when it has a row; a row's operation must be built
// before it is added.
constexpr MethodRow TABLE[] = {
    {"agent.requests",
     &serve<&Engine::permissions, &permissions::Permissions::agent_requests, AgentRequestsRequest>},
    {"agent.answer_request", &serve<&Engine::permissions, &permissions::Permissions::answer_request,
                                    AgentAnswerRequest, AgentAnswerResponse>},
    {"permissions.get",
     &serve<&Engine::permissions, &permissions::Permissions::permissions_get, PermissionsGetRequest>},
    {"permissions.configure", &serve<&Engine::permissions, &permissions::Permissions::permissions_configure,
                                     PermissionsConfigureRequest>},
    {"permissions.set_thread", &serve<&Engine::permissions, &permissions::Permissions::permissions_set_thread,
                                      PermissionsSetThreadRequest>},
    {"permissions.remove_rule",
     &serve<&Engine::permissions, &permissions::Permissions::permissions_remove_rule,
            PermissionsRemoveRuleRequest>},
    {"workbench.list",
     &serve<&Engine::product, &product::Product::workbench_list, WorkbenchListRequest, AgentListResponse>},
    {"native.status", &native_status},
    {"artifacts.get", &serve<&Engine::product, &product::Product::artifact_get, ProductIdRequest>},
    {"artifacts.list", &serve<&Engine::product, &product::Product::artifacts_list, ArtifactListRequest>},
    {"artifacts.read", &serve<&Engine::product, &product::Product::artifact_read, ArtifactReadRequest>},
    {"agent.deliverables", &serve<&Engine::product, &product::Product::run_deliverables, TaskRef>},
    {"chat.search",
     &serve<&Engine::product, &product::Product::chat_search, ChatSearchRequest, ChatSearchResponse>},
    {"queue.put", &serve<&Engine::product, &product::Product::queue_put, QueuePutRequest, QueueListResponse>},
    {"queue.list",
     &serve<&Engine::product, &product::Product::queue_list, QueueListRequest, QueueListResponse>},
    {"queue.edit",
     &serve<&Engine::product, &product::Product::queue_edit, QueueEditRequest, QueueListResponse>},
    {"queue.remove", &serve<&Engine::product, &product::Product::queue_remove, ProductIdRequest>},
    {"queue.release", &serve<&Engine::product, &product::Product::queue_release, ProductIdRequest>},
    {"queue.steer", &serve<&Engine::product, &product::Product::queue_steer, ProductIdRequest>},
    {"queue.reorder",
     &serve<&Engine::product, &product::Product::queue_reorder, QueueReorderRequest, QueueListResponse>},
    {"automations.list",
     &serve<&Engine::product, &product::Product::automations_list, NoParams, AutomationListResponse>},
    {"automations.save", &serve<&Engine::product, &product::Product::automation_save, AutomationSaveRequest,
                                AutomationListResponse>},
    {"automations.remove", &serve<&Engine::product, &product::Product::automation_remove, ProductIdRequest>},
    {"automations.run", &serve<&Engine::product, &product::Product::automation_run, AutomationRunRequest>},
    {"notifications.claim", &serve<&Engine::product, &product::Product::notification_claim,
                                   NotificationClaimRequest, NotificationClaimResponse>},
    {"core.ping", &described<nullptr, PingRequest, PingResponse>},
    {"events.list", &serve<&Engine::event_log, &events::EventLog::list_events, EventsListRequest>},
    {"preferences.get", &serve<&Engine::preference_store, &preferences::PreferenceStore::preferences>},
    {"preferences.update",
     &serve<&Engine::preference_store, &preferences::PreferenceStore::update_preferences,
            PreferencesUpdateRequest>},
    {"workspace.open",
     &serve<&Engine::workspaces, &workspace::Registry::open_workspace, WorkspaceOpenRequest>},
    {"workspace.list",
     &serve<&Engine::workspaces, &workspace::Registry::list_workspaces, NoParams, WorkspaceListResponse>},
    {"workspace.list_dir", &serve<&Engine::workspaces, &workspace::Registry::list_dir, ListDirRequest>},
    {"workspace.forget",
     &serve<&Engine::workspaces, &workspace::Registry::forget_workspace, WorkspaceRef, RemovedResponse>},
    {"cloud.status", &serve<&Engine::cloud, &cloud::Cloud::cloud_status>},
    {"cloud.oauth_start", &serve<&Engine::cloud, &cloud::Cloud::cloud_oauth_start, CloudOauthStartRequest>},
    {"cloud.oauth_finish",
     &serve<&Engine::cloud, &cloud::Cloud::cloud_oauth_finish, CloudOauthFinishRequest>},
    {"cloud.email_code", &serve<&Engine::cloud, &cloud::Cloud::cloud_email_code, CloudEmailRequest>},
    {"cloud.email_link", &serve<&Engine::cloud, &cloud::Cloud::cloud_email_link, CloudEmailRequest>},
    {"cloud.email_verify", &serve<&Engine::cloud, &cloud::Cloud::cloud_email_verify, CloudEmailRequest>},
    {"cloud.sign_out", &serve<&Engine::cloud, &cloud::Cloud::cloud_sign_out>},
    // Listed and always served: away from the cloud supervisor it answers so.
    {"cloud.runtime_session", &serve<&Engine::cloud, &cloud::Cloud::cloud_runtime_session>},
    {"github.status", &serve<&Engine::github, &github::GitHub::github_status>},
    {"github.repos", &serve<&Engine::github, &github::GitHub::github_repos>},
    {"github.clone", &serve<&Engine::github, &github::GitHub::github_clone, GithubCloneRequest>},
    {"github.projects", &serve<&Engine::github, &github::GitHub::github_projects>},
    {"site.icon", &serve<&Engine::sites, &sites::Sites::site_icon, SiteIconRequest>},
    {"site.preview", &serve<&Engine::sites, &sites::Sites::site_preview, SitePreviewRequest>},
    {"workspace.git_status", &serve<&Engine::git, &git::Git::git_status, WorkspaceRef>},
    {"git.info", &serve<&Engine::git, &git::Git::git_info, WorkspaceRef>},
    {"git.commit", &serve<&Engine::git, &git::Git::git_commit, GitCommitRequest>},
    {"git.push", &serve<&Engine::git, &git::Git::git_push, WorkspaceRef>},
    {"git.message", &serve<&Engine::git, &git::Git::git_message, GitMessageRequest>},
    {"github.pr_prepare", &serve<&Engine::git, &git::Git::github_pr_prepare, WorkspaceRef>},
    {"github.pr_create", &serve<&Engine::git, &git::Git::github_pr_create, GithubPrCreateRequest>},
    {"git.branches", &serve<&Engine::git, &git::Git::git_branches, GitBranchesRequest>},
    {"git.checkout", &serve<&Engine::git, &git::Git::git_checkout, GitCheckoutRequest>},
    {"git.create_branch", &serve<&Engine::git, &git::Git::git_create_branch, GitCreateBranchRequest>},
    {"git.diff", &serve<&Engine::git, &git::Git::git_diff, GitDiffRequest>},
    {"git.apply", &serve<&Engine::git, &git::Git::git_apply, GitApplyRequest>},
    {"git.undo_revert", &serve<&Engine::git, &git::Git::git_undo_revert, GitUndoRevertRequest>},
    {"git.settings", &serve<&Engine::worktrees, &worktrees::Worktrees::git_settings, NoParams>},
    {"git.settings_update",
     &serve<&Engine::worktrees, &worktrees::Worktrees::git_settings_update, GitSettingsPatch>},
    {"worktree.list", &serve<&Engine::worktrees, &worktrees::Worktrees::worktree_list, NoParams>},
    {"worktree.create",
     &serve<&Engine::worktrees, &worktrees::Worktrees::worktree_create, WorktreeCreateRequest>},
    {"worktree.delete", &serve<&Engine::worktrees, &worktrees::Worktrees::worktree_delete, WorktreeRef>},
    {"worktree.restore", &serve<&Engine::worktrees, &worktrees::Worktrees::worktree_restore, WorktreeRef>},
    {"environment.list", &serve<&Engine::worktrees, &worktrees::Worktrees::environment_list, WorkspaceRef>},
    {"document.open", &serve<&Engine::documents, &documents::Documents::open_document, DocumentOpenRequest>},
    {"document.edit", &serve<&Engine::documents, &documents::Documents::edit_document, DocumentEditRequest>},
    {"document.save", &serve<&Engine::documents, &documents::Documents::save_document, DocumentSaveRequest>},
    {"document.close",
     &serve<&Engine::documents, &documents::Documents::close_document, DocumentCloseRequest>},
    {"snapshot.create",
     &serve<&Engine::snapshots, &snapshots::Snapshots::create_snapshot, SnapshotCreateRequest>},
    {"candidate.create",
     &serve<&Engine::candidates, &candidates::Candidates::create_candidate, CandidateCreateRequest>},
    {"candidate.list",
     &serve<&Engine::candidates, &candidates::Candidates::list_candidates, CandidateListRequest>},
    {"candidate.diff", &serve<&Engine::candidates, &candidates::Candidates::candidate_diff, CandidateRef>},
    {"candidate.file",
     &serve<&Engine::candidates, &candidates::Candidates::candidate_file, CandidateFileRequest>},
    {"candidate.apply",
     &serve<&Engine::candidates, &candidates::Candidates::apply_candidate, CandidateApplyRequest>},
    {"candidate.reject",
     &serve<&Engine::candidates, &candidates::Candidates::reject_candidate, CandidateRef>},
    {"candidate.undo",
     &serve<&Engine::candidates, &candidates::Candidates::undo_candidate, CandidateUndoRequest>},
    {"credentials.status",
     &serve<&Engine::credentials, &credentials::Credentials::credential_status, CredentialRef>},
    {"credentials.set",
     &serve<&Engine::credentials, &credentials::Credentials::set_credential, CredentialSetRequest>},
    {"credentials.delete",
     &serve<&Engine::credentials, &credentials::Credentials::delete_credential, CredentialRef>},
    {"storage.backup",
     &serve<&Engine::storage_backup, &storage::StorageBackup::backup, StorageBackupRequest>},
    {"sandbox.status", &described<&sandbox_methods::sandbox_status, NoParams, SandboxStatus>},
    {"sandbox.configure",
     &described<&sandbox_methods::sandbox_configure, SandboxConfigureRequest, SandboxStatus>},
    {"sandbox.cleanup", &serve<&Engine::operations, &operations::Operations::cleanup_sandbox>},
    {"task.create", &serve<&Engine::tasks, &tasks::Tasks::create_task, TaskCreateRequest>},
    {"task.get", &described<&tasks_methods::task_get, TaskRef, TaskInfo>},
    {"task.prepare", &serve<&Engine::tasks, &tasks::Tasks::prepare_task, TaskRef>},
    {"task.cancel", &serve<&Engine::tasks, &tasks::Tasks::cancel_task, TaskRef>},
    {"task.capture", &serve<&Engine::tasks, &tasks::Tasks::capture_task, TaskCaptureRequest>},
    {"operation.run",
     &serve<&Engine::operations, &operations::Operations::run_operation, OperationRunRequest>},
    {"operation.get", &serve<&Engine::operations, &operations::Operations::get_operation, OperationRef>},
    {"operation.output",
     &serve<&Engine::operations, &operations::Operations::operation_output, OperationOutputRequest>},
    {"model.binding", &serve<&Engine::agent_turns, &agent::Turns::model_binding, ModelBindingRequest>},
    {"agent.start", &serve<&Engine::agent_runs, &agent::Runs::start_agent, AgentStartRequest>},
    {"agent.get", &serve<agent_records, &agent::RunRecords::agent_get, TaskRef>},
    {"agent.resume", &serve<&Engine::agent_runs, &agent::Runs::resume_agent, TaskRef>},
    {"agent.continue", &serve<&Engine::agent_runs, &agent::Runs::continue_thread, AgentContinueRequest>},
    {"agent.retry", &serve<agent_versions, &agent::versions::Versions::retry_turn, AgentRetryRequest>},
    {"agent.versions", &serve<agent_versions, &agent::versions::Versions::agent_versions,
                              AgentVersionsRequest, AgentVersionsResponse>},
    {"agent.select_version",
     &serve<agent_versions, &agent::versions::Versions::select_version, TaskRef, AgentVersionsResponse>},
    {"agent.restore_check", &serve<agent_versions, &agent::versions::Versions::restore_check, TaskRef>},
    {"agent.delete_thread",
     &serve<agent_threads, &agent::Threads::delete_thread, ThreadRef, RemovedResponse>},
    {"agent.side_chats",
     &serve<agent_threads, &agent::Threads::side_chats, ThreadRef, AgentSideChatsResponse>},
    {"agent.side_close", &serve<agent_threads, &agent::Threads::side_close, ThreadRef, RemovedResponse>},
    {"threads.list", &serve<&Engine::threads, &threads::Threads::threads_list>},
    {"threads.update", &serve<&Engine::threads, &threads::Threads::threads_update, ThreadUpdateRequest>},
    {"agent.list", &described<&agent_methods::agent_list, AgentListRequest, AgentListResponse>},
    {"agent.transcript", &serve<agent_threads, &agent::Threads::agent_transcript, TaskRef>},
    {"agent.rate", &serve<agent_ratings, &agent::Ratings::rate_answer, AgentRateRequest>},
    {"agent.changes", &serve<agent_changes, &agent::changes::Changes::agent_changes, TaskRef>},
    {"index.status", &serve<&Engine::index, &index::Index::index_status, IndexStatusRequest>},
    {"index.search", &serve<&Engine::index, &index::Index::index_search, IndexSearchRequest>},
    {"index.outline", &serve<&Engine::index, &index::Index::index_outline, IndexOutlineRequest>},
    {"semantics.status",
     &serve<&Engine::semantics, &tarn_engine::semantics::Semantics::semantics_status, IndexStatusRequest>},
    {"semantics.install", &serve<&Engine::semantics, &tarn_engine::semantics::Semantics::semantics_install,
                                 SemanticsInstallRequest>},
    {"semantics.definition",
     &serve<&Engine::semantics, &tarn_engine::semantics::Semantics::semantics_definition, DefinitionRequest>},
    {"semantics.references",
     &serve<&Engine::semantics, &tarn_engine::semantics::Semantics::semantics_references, SymbolRef>},
    {"graph.neighborhood",
     &serve<&Engine::semantics, &tarn_engine::semantics::Semantics::graph_neighborhood, NeighborhoodRequest>},
    {"task.list",
     &serve<&Engine::terminals, &terminal::Terminals::task_list, TaskListRequest, TaskListResponse>},
    {"terminal.open", &serve<&Engine::terminals, &terminal::Terminals::terminal_open, TerminalOpenRequest>},
    {"terminal.input",
     &serve<&Engine::terminals, &terminal::Terminals::terminal_input, TerminalInputRequest>},
    {"terminal.read", &serve<&Engine::terminals, &terminal::Terminals::terminal_read, TerminalReadRequest>},
    {"terminal.resize",
     &serve<&Engine::terminals, &terminal::Terminals::terminal_resize, TerminalResizeRequest>},
    {"terminal.close", &serve<&Engine::terminals, &terminal::Terminals::terminal_close, TerminalRef>},
    {"mcp.list", &serve<&Engine::mcp, &mcp::Mcp::mcp_list>},
    {"mcp.add", &serve<&Engine::mcp, &mcp::Mcp::mcp_add, McpAddRequest>},
    {"mcp.install_reference", &serve<&Engine::mcp, &mcp::Mcp::mcp_install_reference>},
    {"mcp.refresh", &serve<&Engine::mcp, &mcp::Mcp::mcp_refresh, McpServerRef>},
    {"mcp.approve", &serve<&Engine::mcp, &mcp::Mcp::mcp_approve, McpApproveRequest>},
    {"mcp.call", &serve<&Engine::mcp, &mcp::Mcp::mcp_call, McpCallRequest>},
    {"mcp_hosts.list", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_list>},
    {"mcp_hosts.save", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_save, McpHostSaveRequest>},
    {"mcp_hosts.remove", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_remove, McpHostRef>},
    {"mcp_hosts.set_enabled",
     &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_set_enabled, McpHostEnableRequest>},
    {"mcp_hosts.set_tool_enabled",
     &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_set_tool_enabled, McpHostToolEnableRequest>},
    {"mcp_hosts.approve",
     &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_approve, McpHostApproveRequest>},
    {"mcp_hosts.refresh", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_refresh, McpHostRef>},
    {"mcp_hosts.logs", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_logs, McpHostRef>},
    {"mcp_hosts.sign_in", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_hosts_sign_in, McpHostRef>},
    {"mcp.requests", &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_requests, McpRequestsRequest>},
    {"mcp.answer_request",
     &serve<&Engine::mcp_hosts, &mcp_hosts::McpHosts::mcp_answer_request, McpAnswerRequest>},
    {"skill.add", &serve<&Engine::skills, &skills::Skills::skill_add, SkillAddRequest>},
    {"skill.list", &serve<&Engine::skills, &skills::Skills::skill_list, NoParams, SkillListResponse>},
    {"skill.user_list", &serve<skill_folders, &user_skills::SkillFolders::skill_user_list>},
    {"skill.user_save",
     &serve<skill_folders, &user_skills::SkillFolders::skill_user_save, UserSkillSaveRequest>},
    {"skill.user_enable",
     &serve<skill_folders, &user_skills::SkillFolders::skill_user_enable, UserSkillEnableRequest>},
    {"skill.user_import",
     &serve<skill_folders, &user_skills::SkillFolders::skill_user_import, UserSkillImportRequest>},
    {"personal.get", &serve<personal_of, &personal::Personal::personal_get>},
    {"personal.update", &serve<personal_of, &personal::Personal::personal_update, PersonalUpdateRequest>},
    {"personal.instructions_save",
     &serve<personal_of, &personal::Personal::personal_instructions_save, GlobalInstructionsSaveRequest>},
    {"memory.get", &serve<&Engine::memory, &memory::MemoryStore::memory_get>},
    {"memory.configure",
     &serve<&Engine::memory, &memory::MemoryStore::memory_configure, MemoryConfigureRequest>},
    {"memory.save", &serve<&Engine::memory, &memory::MemoryStore::memory_save, MemorySaveRequest>},
    {"memory.delete", &serve<&Engine::memory, &memory::MemoryStore::memory_delete, MemoryDeleteRequest>},
    {"memory.reset", &serve<&Engine::memory, &memory::MemoryStore::memory_reset>},
    {"memory.chat", &serve<&Engine::memory, &memory::MemoryStore::memory_chat, ChatMemoryRequest>},
    {"import.scan", &serve<other_agents_of, &other_agents::OtherAgents::import_scan>},
    {"import.apply", &serve<other_agents_of, &other_agents::OtherAgents::import_apply, ImportApplyRequest,
                            ImportApplyResponse>},
    {"connectors.list", &serve<&Engine::connectors, &connectors::Connectors::connectors_list>},
    {"connectors.connect",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_connect, ConnectorRef>},
    {"connectors.flow",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_flow, ConnectorFlowRef>},
    {"connectors.cancel",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_cancel, ConnectorFlowRef>},
    {"connectors.disconnect",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_disconnect, ConnectorRef>},
    {"connectors.refresh",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_refresh, ConnectorRef>},
    {"connectors.approve",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_approve, ConnectorApproveRequest>},
    {"connectors.add_custom",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_add_custom, ConnectorAddCustomRequest>},
    {"connectors.catalog", &serve<&Engine::connectors, &connectors::Connectors::connectors_catalog>},
    {"connectors.logo",
     &serve<&Engine::connectors, &connectors::Connectors::connectors_logo, ConnectorLogoRequest>},
    {"studio.catalog", &serve<&Engine::studio, &studio::Studio::studio_catalog>},
    {"game.import.ready", &game_method},
    {"game.list", &game_method},
    {"game.get", &game_method},
    {"game.create", &game_method},
    {"game.submit", &game_method},
    {"game.jobs", &game_method},
    {"game.claim", &game_method},
    {"game.complete", &game_method},
    {"game.heartbeat", &game_method},
    {"game.cancel", &game_method},
    {"game.events", &game_method},
    {"game.asset.put", &game_method},
    {"game.asset.read", &game_method},
    {"game.release", &game_method},
    {"game.build", &game_method},
    {"studio.projects",
     &serve<&Engine::studio, &studio::Studio::studio_projects, NoParams, StudioProjectsResponse>},
    {"studio.project.save", &serve<&Engine::studio, &studio::Studio::studio_project_save, StudioProject>},
    {"studio.quote", &serve<&Engine::studio, &studio::Studio::studio_quote, StudioRequest>},
    {"studio.submit", &serve<&Engine::studio, &studio::Studio::studio_submit, StudioRequest>},
    {"studio.jobs", &serve<&Engine::studio, &studio::Studio::studio_jobs, NoParams, StudioJobsResponse>},
    {"studio.asset", &serve<&Engine::studio, &studio::Studio::studio_asset, StudioAssetRequest>},
    {"studio.cancel", &serve<&Engine::studio, &studio::Studio::studio_cancel, StudioJobRef>},
    {"goal.get", &serve<agent_goals, &agent::goals::Goals::goal_get, GoalGetRequest>},
    {"goal.update", &serve<agent_goals, &agent::goals::Goals::goal_update, GoalUpdateRequest>},
    {"automations.draft", &automations_draft},
};

// Derives the list of names from TABLE at compile time, so a row added there shows up here at the
// same index without a second edit. NAMES[0] is agent.requests and the last entry is
// automations.draft, matching the first and last rows.
constexpr auto NAMES = [] {
  // The array is sized by the table itself, so the loop below fills each slot and no empty name is
  // left for a client to be offered.
  std::array<std::string_view, std::size(TABLE)> names{};
  // What is copied is a view, not text. The names are string literals in TABLE and last as long as
  // the program, so the views stay valid.
  for (std::size_t i = 0; i < std::size(TABLE); ++i) names[i] = TABLE[i].method;
  return names;
}();

// Builds the body of a ping answer; the small and the large path both end here, so they cannot
// differ in shape. The nonce is handed back as it was received, which lets a client match the
// answer to its ping.
nlohmann::json pong(PingRequest request, std::uint64_t now_unix_ms) {
  // The time goes out as a decimal string, for example "1700000000000", so a reader that keeps
  // JSON numbers as doubles cannot round it. The nonce comes first because designated initializers
  // must follow the declared order; it does not set the order of the keys in the JSON.
  PingResponse response{.nonce = std::move(request.nonce), .core_time_unix_ms = std::to_string(now_unix_ms)};
  return to_value(response);
}

// Answers a ping whose parameters can be parsed at once. The clock value comes from the caller, so
// the result depends on the arguments alone, and no engine is needed.
Result<nlohmann::json> ping(std::string_view method, nlohmann::json params, std::uint64_t now_unix_ms) {
  // This is a plain function, hence TRY and not CO_TRY: a failed parse leaves through an ordinary
  // return. No answer is made for a ping without valid parameters.
  auto request = TRY(parse<PingRequest>(method, std::move(params)));
  return pong(std::move(request), now_unix_ms);
}

// A ping whose body is large is read on the pool; its clock is read once
// that is done, as for any other.
asio::awaitable<Result<nlohmann::json>> large_ping(std::string_view method, nlohmann::json params) {
  // The parameters are moved into the parse, so the body is not copied on its way. method is only
  // a view, and whoever awaits this coroutine has to keep its text alive until it is done.
  auto parsing = parse_large<PingRequest>(method, std::move(params));
  auto parsed = co_await std::move(parsing);
  // A body that does not parse ends here with the parse error, before the clock is read.
  auto request = CO_TRY(std::move(parsed)).first;
  // Had the clock been read ahead of the parse, the time in the answer would be stale by however
  // long the parse took. Reading it here keeps the value close to the moment of answering.
  co_return pong(std::move(request), unix_ms_now());
}

}  // namespace

// Answers a ping for a caller that has neither a method table nor an EngineState at hand. The
// clock is the caller's, and the parameters are parsed at once whatever their size; the detour for
// large bodies exists in dispatch_with alone.
Result<nlohmann::json> answer_ping(nlohmann::json params, std::uint64_t now_unix_ms) {
  // The name is fixed here because the caller has already decided that this is a ping; it goes to
  // the parser just as it would from dispatch_with.
  return ping("core.ping", std::move(params), now_unix_ms);
}

// Writes a complete ping response as text, without building a JSON tree. It appends, so whatever
// out already holds stays in front. With request id r1, nonce n and time 5, the body written is
// {"core_time_unix_ms":"5","nonce":"n"}. The member names are spelled out in the literals, so a
// change to PingResponse or to the response envelope has to be made here by hand as well.
void write_ping_answer(std::string& out, const tarn_domain::protocol::PingText& ping,
                       std::uint64_t now_unix_ms) {
  // A response's members in declared order; its body's, as a value's, by name.
  out.append(R"({"kind":"response","protocol_version":)");
  // The version is a bare JSON number: neither the literal before it nor the one after it has a
  // quote next to the value.
  tarn_domain::json::write_u64(out, tarn_domain::protocol::PROTOCOL_VERSION);
  out.append(R"(,"request_id":)");
  // The surrounding literals leave the quotes out, so write_string supplies them. The id comes
  // from the client, which is why it goes through the string writer and is not appended raw.
  tarn_domain::json::write_string(out, ping.request_id);
  // This literal ends with an opening quote, and the one after the number starts with the closing
  // quote. Together they make the time a string, as pong does; dropping either quote breaks the
  // JSON.
  out.append(R"(,"ok":true,"body":{"core_time_unix_ms":")");
  tarn_domain::json::write_u64(out, now_unix_ms);
  out.append(R"(","nonce":)");
  // The nonce comes last because c sorts before n, and nlohmann's default object keeps its keys
  // sorted. The text therefore has the same key order as a body built by to_value.
  tarn_domain::json::write_string(out, ping.nonce);
  // The first brace closes the body and the second closes the response.
  out.append("}}");
}

// In the protocol's method order, as TABLE is; hello_ack offers it unchanged.
const std::span<const std::string_view> METHODS{NAMES};

// Gives out the whole table, including the core.ping row, which has no operation of its own. The
// span points at static storage, so it may be kept for as long as the program runs. Code that
// walks it and calls operations directly has to deal with ping itself, as dispatch_with does.
std::span<const MethodRow> method_table() { return TABLE; }

// Wall-clock time in whole milliseconds since the Unix epoch. The system clock can be set back, so
// a later call may return a smaller number; do not use the difference of two calls as a reliable
// duration.
std::uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to an unsigned type below would
  // turn into an enormous time. Such a clock reads as 0 instead.
  if (since.count() < 0) return 0;
  // duration_cast drops the fraction and does not round: 1.9996 seconds after the epoch gives
  // 1999.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The check for methods that take nothing. It only looks at params and leaves them with the
// caller; method is used for the error text alone.
Result<void> no_params(std::string_view method, const nlohmann::json& params) {
  // null and {} both count as no parameters. The is_object test matters, because nlohmann's
  // empty() is also true for an empty array: [] is refused here, as are 0, an empty string and
  // {"a":1}.
  if (params.is_null() || (params.is_object() && params.empty())) return tarn_engine::ok();
  // Extra members are an error and are not ignored, so a client that sends parameters to the wrong
  // method hears about it. For native.status the message is "native.status takes no parameters".
  return std::unexpected(EngineError::invalid(fmt::format("{} takes no parameters", method)));
}

// Turns an offset sent as text into a number. Which texts count as decimal is settled by the
// engine's own parser; this function adds the error that the client sees.
Result<std::uint64_t> parse_offset(std::string_view text) {
  auto value = tarn_engine::util::parse_offset(text);
  // The test is whether a value came back, not what it is, so an offset parsed as 0 is not
  // mistaken for a failure.
  if (!value) return std::unexpected(EngineError::invalid("offset must be a decimal integer"));
  return *value;
}

// Serves one request against the given table, which lets a caller supply rows other than TABLE.
// This is a lazy coroutine: nothing runs until it is awaited. params and token are held in its
// frame, but table, state and method are only referred to, so the caller must keep all three alive
// until it finishes.
asio::awaitable<Result<nlohmann::json>> dispatch_with(std::span<const MethodRow> table, nlohmann::json params,
                                                      const EngineState& state, std::string_view method,
                                                      CancellationToken token) {
  // Ping comes before the table and the state are looked at. It is therefore answered even when
  // storage failed to open and no engine exists, and even with a table that has no core.ping row.
  if (method == "core.ping") {
    // The size is checked while params still holds the body. A small ping is answered without
    // suspending.
    if (!large_value(params)) co_return ping(method, std::move(params), unix_ms_now());
    auto pinging = large_ping(method, std::move(params));
    co_return co_await std::move(pinging);
  }
  // A linear search by exact, case-sensitive name. The first match wins, so a second row with the
  // same name would never be reached.
  auto row = std::find_if(table.begin(), table.end(), [&](const MethodRow& r) { return r.method == method; });
  // The checks below only record a refusal and do not return at once, so the disposal of params is
  // written in one place for all of them.
  std::optional<EngineError> refused;
  // The order decides which error is reported. A name that is not in the table is an unknown
  // method even while storage is down; agent.get in that state gives the storage error with its
  // reason. The test for a row without an operation comes last, and it also relies on the first
  // test, since row may not be dereferenced when it equals end().
  if (row == table.end())
    refused =
        EngineError(ErrorCode::UnknownMethod, RetryClass::NEVER, fmt::format("unknown method: {}", method));
  else if (const auto* error = std::get_if<std::string>(&state))
    refused = EngineError::storage(fmt::format("storage is unavailable: {}", *error));
  else if (!row->op)
    refused = EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER,
                          fmt::format("method {} is listed but not dispatched", method));
  if (refused) {
    // The unused parameters are handed to discard instead of being left for the coroutine frame to
    // destroy. A new refusal should set refused and come through here, not return early.
    discard(std::move(params));
    co_return std::unexpected(std::move(*refused));
  }
  // The state holding an error text was refused above, so this std::get does not throw for it. The
  // engine is taken by reference and the shared_ptr is not copied, so state is what keeps the
  // engine alive while the operation runs; the pointer in it must not be null.
  auto& engine = *std::get<std::shared_ptr<tarn_engine::Engine>>(state);
  // The operation receives the token by reference. It refers to this coroutine's own copy, which
  // lives until the co_await below is over. params is moved for good, so nothing after this line
  // may read it.
  auto op = row->op(engine, method, std::move(params), token);
  // The result is passed on unchanged, errors included; dispatch adds no context of its own to
  // what an operation reports.
  co_return co_await std::move(op);
}

// The entry point for requests against the full method table. It is a plain function that returns
// the awaitable of dispatch_with, so there is no coroutine frame of its own between the caller and
// the operation.
asio::awaitable<Result<nlohmann::json>> dispatch(nlohmann::json params, const EngineState& state,
                                                 std::string_view method, CancellationToken token) {
  // params and token move into the inner coroutine at the call, not at the await. state and method
  // are still only referred to, so a temporary passed for either would be gone by the time an
  // awaitable stored for later is run.
  return dispatch_with(TABLE, std::move(params), state, method, std::move(token));
}

}  // namespace tarn_desktop_core
