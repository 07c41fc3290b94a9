// What the file-list dialog shows for a progress report. A report may come without a
// percentage (null): the dialog then shows none rather than "NaN%".

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function wholeCount(value) {
  const number = finite(value);
  return number === null ? 0 : number;
}

// {barWidth, barText, fileLine, progressLine} from the working fields of the state and the
// translated labels {processing, progress}.
export function hashProgressView(state, labels) {
  const percent = finite(state.hashFileProgress);
  const clamped = percent === null ? 0 : Math.min(100, Math.max(0, percent));
  const counts = `${wholeCount(state.processedFiles)}/${wholeCount(state.totalFiles)}`;
  const file = typeof state.currentProcessingFile === 'string' ? state.currentProcessingFile : '';
  return {
    barWidth: `${clamped}%`,
    barText: percent === null ? '' : `${Math.round(percent)}%`,
    fileLine: `${labels.processing}: ${file}`,
    progressLine:
      percent === null
        ? `${labels.progress} ${counts}`
        : `${labels.progress} ${counts} (${percent.toFixed(2)}%)`,
  };
}
