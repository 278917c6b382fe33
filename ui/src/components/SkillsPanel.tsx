import { useEffect, useState } from "preact/hooks";
import { refreshSkills, removeSkill, runSkillIntoChat } from "../actions";
import { state, type SkillTemplate } from "../state";

// Sorted by UTF-16 code units, which is what the default sort compares.
export function skillCategories(skills: SkillTemplate[]): string[] {
  return [...new Set(skills.map((skill) => skill.category ?? ""))].sort();
}

export function skillPasses(skill: SkillTemplate, category: string, filter: string): boolean {
  if (category !== "all" && skill.category !== category) return false;
  if (!filter) return true;
  return `${skill.name} ${skill.description ?? ""}`.toLowerCase().includes(filter.toLowerCase());
}

const FILTER_CONTROL = {
  padding: "4px 8px",
  background: "#0f0f0f",
  border: "1px solid #333",
  borderRadius: "4px",
  color: "#eee",
  fontSize: "0.8rem",
};

export function SkillsPanel() {
  const snapshot = state.value.skills;
  const [selectedCategory, setSelectedCategory] = useState("all");
  const [filter, setFilter] = useState("");
  const [instructions, setInstructions] = useState<Record<string, string>>({});

  useEffect(() => {
    if (snapshot === null) void refreshSkills();
  }, [snapshot]);

  const skills = snapshot?.skills ?? [];
  const passing = skills.filter((skill) => skillPasses(skill, selectedCategory, filter));

  let body;
  if (snapshot === null) body = <p class="project-meta">Loading skill catalog...</p>;
  else if (!passing.length) body = <p class="project-meta">No skills match.</p>;
  else
    body = (
      <div class="skills-list" style={{ maxHeight: "480px", overflowY: "auto", marginTop: "8px" }}>
        {passing.map((skill) => (
          <div
            class="skill-card"
            key={skill.id}
            style={{ border: "1px solid #2a2a2a", borderRadius: "6px", padding: "8px", marginBottom: "6px", background: "#0f0f0f" }}
          >
            <div style={{ display: "flex", alignItems: "flex-start", gap: "6px" }}>
              <div style={{ flex: 1, minWidth: 0 }}>
                <strong>{skill.name}</strong>
                <span class="file-hint" style={{ marginLeft: "6px" }}>
                  {skill.category}
                </span>
                <p class="file-hint">{skill.description}</p>
              </div>
              <button
                type="button"
                class="mini-btn"
                onClick={() => void runSkillIntoChat(skill.id, { instructions: instructions[skill.id] || "" })}
              >
                Run
              </button>
              {skill.builtIn ? null : (
                <button type="button" class="mini-btn" onClick={() => void removeSkill(skill.id)}>
                  Remove
                </button>
              )}
            </div>
            {skill.requiredServers?.length ? <p class="file-hint">Requires MCP: {skill.requiredServers.join(", ")}</p> : null}
            <input
              type="text"
              placeholder="Optional instructions..."
              value={instructions[skill.id] ?? ""}
              onInput={(event) => {
                const text = event.currentTarget.value;
                setInstructions((current) => ({ ...current, [skill.id]: text }));
              }}
              style={{
                width: "100%",
                marginTop: "6px",
                padding: "4px 6px",
                background: "#0a0a0a",
                border: "1px solid #2a2a2a",
                borderRadius: "3px",
                color: "#ccc",
                fontSize: "11px",
              }}
            />
          </div>
        ))}
      </div>
    );

  return (
    <section class="panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Skill Catalog</p>
          <h2>Skills</h2>
        </div>
        <button type="button" class="mini-btn" onClick={() => void refreshSkills()}>
          Refresh
        </button>
      </div>
      <div style={{ display: "flex", gap: "6px" }}>
        <input
          type="text"
          placeholder="Search skills..."
          value={filter}
          onInput={(event) => setFilter(event.currentTarget.value)}
          style={{ ...FILTER_CONTROL, flex: 1, minWidth: 0 }}
        />
        <select value={selectedCategory} onChange={(event) => setSelectedCategory(event.currentTarget.value)} style={FILTER_CONTROL}>
          <option value="all">All</option>
          {skillCategories(skills).map((category) => (
            <option value={category} key={category}>
              {category}
            </option>
          ))}
        </select>
      </div>
      {body}
    </section>
  );
}
