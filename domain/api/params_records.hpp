// The one-member response records: each is written as an object holding its
// one member, always present (an unset optional as null, an empty list as []).
// Element records belong to their own areas and are only declared here;
// include the element's header before writing a record that holds it.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct AgentRunInfo;
struct AgentRequest;
struct AgentSideChat;
struct AgentVersionGroup;
struct ArtifactInfo;
struct AutomationInfo;
struct CandidateInfo;
struct ChatSearchHit;
struct GithubProject;
struct GithubRepo;
struct ImportResult;
struct McpHostInfo;
struct McpServerInfo;
struct McpRequest;
struct NativeToolInfo;
struct QueuedMessage;
struct ServerStatus;
struct SkillInfo;
struct StudioJob;
struct StudioProject;
struct TaskSummary;
struct WorkspaceInfo;

#define TARN_ONE_MEMBER_RECORD(Type, Member, ...) \
  struct Type {                                   \
    __VA_ARGS__ Member;                           \
  };                                              \
  TARN_JSON_RECORD(Type, TARN_FIELD(Member))

TARN_ONE_MEMBER_RECORD(AgentListResponse, runs, std::vector<AgentRunInfo>);
TARN_ONE_MEMBER_RECORD(AgentRequestsResponse, requests, std::vector<AgentRequest>);
TARN_ONE_MEMBER_RECORD(AgentSideChatsResponse, chats, std::vector<AgentSideChat>);
TARN_ONE_MEMBER_RECORD(AgentVersionsResponse, groups, std::vector<AgentVersionGroup>);
TARN_ONE_MEMBER_RECORD(ArtifactListResponse, artifacts, std::vector<ArtifactInfo>);
TARN_ONE_MEMBER_RECORD(AutomationListResponse, automations, std::vector<AutomationInfo>);
TARN_ONE_MEMBER_RECORD(CandidateListResponse, candidates, std::vector<CandidateInfo>);
TARN_ONE_MEMBER_RECORD(ChatSearchResponse, hits, std::vector<ChatSearchHit>);
TARN_ONE_MEMBER_RECORD(GameResponse, value, nlohmann::json);
TARN_ONE_MEMBER_RECORD(GithubProjectsResponse, projects, std::vector<GithubProject>);
TARN_ONE_MEMBER_RECORD(GithubReposResponse, repos, std::vector<GithubRepo>);
TARN_ONE_MEMBER_RECORD(ImportApplyResponse, results, std::vector<ImportResult>);
TARN_ONE_MEMBER_RECORD(McpAnswerResponse, answered, bool);
TARN_ONE_MEMBER_RECORD(McpHostListResponse, servers, std::vector<McpHostInfo>);
TARN_ONE_MEMBER_RECORD(McpHostLogsResponse, lines, std::vector<std::string>);
TARN_ONE_MEMBER_RECORD(McpListResponse, servers, std::vector<McpServerInfo>);
TARN_ONE_MEMBER_RECORD(McpRequestsResponse, requests, std::vector<McpRequest>);
TARN_ONE_MEMBER_RECORD(NativeToolsResponse, tools, std::vector<NativeToolInfo>);
TARN_ONE_MEMBER_RECORD(NotificationClaimResponse, claimed, bool);
TARN_ONE_MEMBER_RECORD(QueueListResponse, messages, std::vector<QueuedMessage>);
TARN_ONE_MEMBER_RECORD(RemovedResponse, removed, bool);
TARN_ONE_MEMBER_RECORD(SemanticsStatus, servers, std::vector<ServerStatus>);
TARN_ONE_MEMBER_RECORD(SiteIconResponse, data_url, std::optional<std::string>);
TARN_ONE_MEMBER_RECORD(SkillListResponse, skills, std::vector<SkillInfo>);
TARN_ONE_MEMBER_RECORD(StudioJobsResponse, jobs, std::vector<StudioJob>);
TARN_ONE_MEMBER_RECORD(StudioProjectsResponse, projects, std::vector<StudioProject>);
TARN_ONE_MEMBER_RECORD(TaskListResponse, tasks, std::vector<TaskSummary>);
TARN_ONE_MEMBER_RECORD(WorkspaceListResponse, workspaces, std::vector<WorkspaceInfo>);

#undef TARN_ONE_MEMBER_RECORD

// AgentRateResponse ("rating": AnswerRating or null) and TerminalClosed
// ("candidate": CandidateInfo or null) hold their element by value, so they
// are declared beside AnswerRating and CandidateInfo.

}  // namespace tarn_domain::api
