// Star Hopper: hop between drifting stars; each landing scores a point.
const canvas = document.getElementById("game");
const context = canvas.getContext("2d");
const scoreText = document.getElementById("score");
const player = { x: 0.5, y: 0.8, vx: 0, vy: 0 };
const stars = Array.from({ length: 8 }, (_, i) => ({ x: Math.random(), y: i / 8, r: 0.02 }));
let score = 0;

function resize() {
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
}

window.addEventListener("resize", resize);
window.addEventListener("keydown", (event) => {
  if (event.key === "ArrowLeft") player.vx = -0.01;
  if (event.key === "ArrowRight") player.vx = 0.01;
  if (event.key === "ArrowUp") player.vy = -0.02;
});

function step() {
  player.x = Math.min(1, Math.max(0, player.x + player.vx));
  player.y = Math.min(1, player.y + player.vy);
  player.vx *= 0.9;
  player.vy += 0.0008;
  for (const star of stars) {
    star.y += 0.001;
    if (star.y > 1) star.y = 0;
    if (Math.hypot(star.x - player.x, star.y - player.y) < star.r * 2 && player.vy > 0) {
      player.vy = -0.02;
      score += 1;
      scoreText.textContent = String(score);
    }
  }
  context.fillStyle = "#0b1020";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = "#ffd65c";
  for (const star of stars) {
    context.beginPath();
    context.arc(star.x * canvas.width, star.y * canvas.height, star.r * canvas.width, 0, Math.PI * 2);
    context.fill();
  }
  context.fillStyle = "#7fd1ff";
  context.fillRect(player.x * canvas.width - 8, player.y * canvas.height - 8, 16, 16);
  requestAnimationFrame(step);
}

resize();
step();
