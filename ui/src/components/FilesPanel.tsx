import { useEffect, useState } from "preact/hooks";
import {
  createPath,
  deletePath,
  loadDirectory,
  openExternalPath,
  openFile,
  renamePath,
  revealPath,
  saveActiveFile,
  searchWorkspace,
  setFileDraft,
} from "../actions";
import { activeRoot, state, updateState, type FileEntry } from "../state";
import { folderName, formatBytes, parentPath, samePath, siblingPath } from "../utils";

function entryHint(entry: FileEntry): string {
  let hint = entry.kind;
  if (entry.hasChildren) hint += " · contains items";
  if (entry.sizeBytes) hint += ` · ${formatBytes(entry.sizeBytes)}`;
  return hint;
}

function askNewPath(kind: "file" | "directory"): void {
  const current = state.value.currentDirectory;
  if (!current) return;
  const name = window.prompt(kind === "file" ? "New file name (e.g. notes.md):" : "New folder name:");
  if (!name) return;
  void createPath(current, name, kind);
}

function askRename(entry: FileEntry): void {
  const current = folderName(entry.path);
  const next = window.prompt("Rename to:", current);
  if (!next || next === current) return;
  void renamePath(entry.path, siblingPath(entry.path, next));
}

function askDelete(entry: FileEntry): void {
  if (window.confirm(`Delete ${folderName(entry.path)}? This cannot be undone.`)) void deletePath(entry.path);
}

function goUp(root: string | null): void {
  const current = state.value.currentDirectory;
  if (!current || !root || samePath(current, root)) return;
  void loadDirectory(parentPath(current) || root);
}

function openEntry(entry: FileEntry): void {
  if (entry.kind === "directory") void loadDirectory(entry.path);
  else void openFile(entry.path);
}

function FileEditor() {
  const { fileContent: file, fileDraft, fileDirty } = state.value;
  if (!file) return null;
  const size = formatBytes(file.sizeBytes ?? 0);
  let hint = `${size} · ${file.languageHint ?? ""}`;
  if (file.binary) hint += " · binary";
  if (file.truncated) hint += " · truncated";
  if (fileDirty) hint += " · modified";
  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
      event.preventDefault();
      void saveActiveFile();
    }
  };
  return (
    <>
      <hr class="md-hr" />
      <div class="project-title-row file-editor-header">
        <div style={{ minWidth: 0 }}>
          <strong>{file.name}</strong>
          <p class="file-hint">{hint}</p>
        </div>
        <div class="project-actions">
          <button
            type="button"
            class="mini-btn"
            disabled={!fileDirty || file.binary || file.truncated}
            onClick={() => void saveActiveFile()}
          >
            Save
          </button>
          <button type="button" class="mini-btn" title="Reveal in file explorer" onClick={() => void revealPath(file.path)}>
            Reveal
          </button>
          <button type="button" class="mini-btn" title="Open with system default" onClick={() => void openExternalPath(file.path)}>
            Open
          </button>
        </div>
      </div>
      {file.binary ? (
        <div class="file-preview">
          Binary file ({file.mimeType}) — {size}.
          <br />
          <em>Use the system default app to view or edit.</em>
        </div>
      ) : (
        <textarea
          class="file-editor"
          spellcheck={false}
          value={fileDraft ?? file.content}
          onInput={(event) => setFileDraft(event.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
      )}
    </>
  );
}

export function FilesPanel() {
  const { currentDirectory, fileEntries, searchHits, searchQuery, fileContent } = state.value;
  const root = activeRoot.value;
  const [menuOpen, setMenuOpen] = useState(false);
  const [query, setQuery] = useState(searchQuery);

  useEffect(() => {
    if (root && !currentDirectory) void loadDirectory(root);
  }, [root, currentDirectory]);

  const newPath = (kind: "file" | "directory") => {
    setMenuOpen(false);
    askNewPath(kind);
  };
  const clearSearch = () => {
    setQuery("");
    updateState({ searchHits: [], searchQuery: "" });
  };

  let list;
  if (!root) {
    list = <p class="project-meta file-empty">Attach or open a project to browse files.</p>;
  } else if (searchHits.length) {
    list = searchHits.map((hit) => (
      <button type="button" class="file-row" key={hit.path} onClick={() => void openFile(hit.path)}>
        <span class="file-open">
          <span>{folderName(hit.path)}</span>
          <span class="file-hint">{entryHint(hit)}</span>
        </span>
      </button>
    ));
  } else if (!fileEntries.length) {
    list = <p class="project-meta file-empty">Empty folder.</p>;
  } else {
    list = fileEntries.map((entry) => (
      <div class={entry.path === fileContent?.path ? "file-row active" : "file-row"} key={entry.path}>
        <button type="button" class="file-open" onClick={() => openEntry(entry)}>
          <span>
            {entry.kind === "directory" ? "📁 " : "📄 "}
            {entry.name}
          </span>
          <span class="file-hint">{entryHint(entry)}</span>
        </button>
        <span class="file-row-actions">
          <button type="button" class="mini-btn" title="Rename" onClick={() => askRename(entry)}>
            ✎
          </button>
          <button type="button" class="mini-btn" title="Delete" onClick={() => askDelete(entry)}>
            ✕
          </button>
        </span>
      </div>
    ));
  }

  return (
    <section class="panel file-panel">
      <div class="panel-header">
        <div style={{ minWidth: 0 }}>
          <p class="eyebrow">Files</p>
          <h2>{currentDirectory ? folderName(currentDirectory) : "Project Files"}</h2>
        </div>
        <div class="project-actions">
          <button type="button" class="mini-btn" disabled={!currentDirectory || !root} onClick={() => goUp(root)}>
            Up
          </button>
          <button type="button" class="mini-btn" disabled={!currentDirectory} onClick={() => setMenuOpen(!menuOpen)}>
            + New
          </button>
        </div>
      </div>
      {menuOpen ? (
        <div class="project-actions file-new-menu">
          <button type="button" class="mini-btn" onClick={() => newPath("file")}>
            New File
          </button>
          <button type="button" class="mini-btn" onClick={() => newPath("directory")}>
            New Folder
          </button>
        </div>
      ) : null}
      <form
        class="project-actions"
        onSubmit={(event) => {
          event.preventDefault();
          void searchWorkspace(query);
        }}
      >
        <input
          type="text"
          class="file-search"
          placeholder="Search files..."
          value={query}
          onInput={(event) => setQuery(event.currentTarget.value)}
        />
        <button type="submit" class="mini-btn" disabled={!root}>
          Search
        </button>
        {searchQuery ? (
          <button type="button" class="mini-btn" onClick={clearSearch}>
            Clear
          </button>
        ) : null}
      </form>
      <div class="file-list" style={{ maxHeight: "280px" }}>
        {list}
      </div>
      <FileEditor />
    </section>
  );
}
